// Keeps a client from making the relay reserve memory it has not earned. The
// frame reader allocates a payload at the size its header announces (up to
// 2 MiB), so this gate sits between the reader and the TLS channel, follows the
// frame boundaries in the bytes that pass, and fails the read that completes a
// header announcing more than the connection may send now: then the reader
// gives up before allocating anything.
//
// One gate per connection, used on the event-loop thread only. The reader must
// read through the gate from the first byte, and asks it, as it does, for no
// more than the rest of the current header or payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "relay/byte_channel.h"
#include "relay/framing.h"

namespace tarvolin::remote::relay {

class FrameGate final {
  public:
    // The largest payload that may be announced from now on.
    void setLimit(std::uint32_t limit) noexcept { limit_ = limit; }
    std::uint32_t limit() const noexcept { return limit_; }

    // A channel that reads from `inner` through the gate; valid while both live.
    class Channel final : public ByteChannel {
      public:
        Channel(FrameGate& gate, ByteChannel& inner) noexcept : gate_(gate), inner_(inner) {}
        IoResult read(std::span<std::uint8_t> into) override;
        IoResult write(std::span<const std::uint8_t> from) override { return inner_.write(from); }
        std::string failureDetail() override;

      private:
        FrameGate& gate_;
        ByteChannel& inner_;
    };

  private:
    // Follows `bytes` that just passed; false when a header over the limit completed.
    bool pass(std::span<const std::uint8_t> bytes) noexcept;

    std::uint32_t limit_ = kMaxPayloadSize;
    std::array<std::uint8_t, kFrameHeaderSize> header_{};
    std::size_t headerFill_ = 0;
    std::uint64_t payloadLeft_ = 0;
    bool refused_ = false;
};

}  // namespace tarvolin::remote::relay
