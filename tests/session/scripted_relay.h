// A relay stand-in on the scriptable TLS peer, for what the real relay server
// never does: answer with a grant that differs from the approval, send
// messages in the wrong state, run without the named-request protocol. It
// answers Hello, Heartbeat and the device proof like a relay, records what the
// client sends and sends what the test pushes. Thread-safe; one client at a time.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "relay/device_proof.h"
#include "relay/messages.h"
#include "support/tls_test_peer.h"

namespace tarvolin::remote::session::test {

class ScriptedRelay {
public:
    explicit ScriptedRelay(const remote::test::TestCertificates& certificates, bool named = true)
        : peer_(certificates, {.negotiateNamedRequest = named,
                               .behaviour = [this](remote::test::PeerConnection& c) { serve(c); }}) {
    }

    std::uint16_t port() const { return peer_.port(); }

    void push(RelayMessage message) {
        std::lock_guard lock(mutex_);
        outgoing_.push_back(std::move(message));
    }

    // Messages of `type` the client sent so far (copies).
    std::vector<RelayMessage> received(MessageType type) {
        std::lock_guard lock(mutex_);
        std::vector<RelayMessage> out;
        for (const RelayMessage& m : received_) {
            if (m.is(type)) {
                out.push_back(m.clone());
            }
        }
        return out;
    }

private:
    void serve(remote::test::PeerConnection& c) {
        std::array<std::uint8_t, 32> challenge{};
        challenge.fill(7);
        std::optional<std::array<std::uint8_t, 32>> key;
        while (!c.stopping()) {
            if (auto m = c.receive(std::chrono::milliseconds(5))) {
                switch (m->messageType()) {
                    case MessageType::Hello:
                        c.send(encode(ViewerReady{}));
                        break;
                    case MessageType::Heartbeat:
                        c.send(encode(HeartbeatReply{decodeAs<Heartbeat>(*m).sequence}));
                        break;
                    case MessageType::DeviceHello:
                        key = decodeAs<DeviceHello>(*m).publicKey;
                        c.send(encode(DeviceChallenge{challenge}));
                        break;
                    case MessageType::DeviceProof:
                        if (key && device::verifyDeviceProof(*key, challenge, c.exportBinding(),
                                                             decodeAs<DeviceProof>(*m).signature)) {
                            c.send(encode(HostRegistered{device::deviceNumber(*key), 12'345'678,
                                                         300}));
                        }
                        break;
                    default: {
                        std::lock_guard lock(mutex_);
                        received_.push_back(std::move(*m));
                        break;
                    }
                }
            }
            std::deque<RelayMessage> out;
            {
                std::lock_guard lock(mutex_);
                out.swap(outgoing_);
            }
            for (const RelayMessage& m : out) {
                c.send(m);
            }
        }
    }

    std::mutex mutex_;
    std::deque<RelayMessage> outgoing_;
    std::vector<RelayMessage> received_;
    remote::test::TlsTestPeer peer_;  // last: its threads use the members above
};

}  // namespace tarvolin::remote::session::test
