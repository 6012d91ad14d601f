// Relay framing throughput: 64 KiB VideoAccessUnit frames written by the frame
// writer into an in-memory channel, and read back by the frame reader, each
// compared with a plain memcpy of the same bytes measured in the same run. A
// batch of 256 frames (16 MiB) per iteration keeps the data out of cache, as a
// real stream's is. The ratios (memcpy time / framing time, higher is better)
// are printed after the table.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "relay/frame_reader.h"
#include "relay/frame_writer.h"
#include "relay/framing.h"
#include "relay/memory_channel.h"
#include "relay/messages.h"

namespace {

using namespace tarvolin::remote;

constexpr std::size_t kPayload = 64 * 1024;
constexpr std::size_t kFrames = 256;
constexpr std::size_t kFrameBytes = kFrameHeaderSize + kPayload;
constexpr std::size_t kBatchBytes = kFrames * kFrameBytes;

RelayMessage videoMessage(std::uint8_t fill) {
    std::vector<std::uint8_t> payload(kPayload, fill);
    payload[0] = 0;  // time stamp
    return RelayMessage(MessageType::VideoAccessUnit, 7, std::move(payload));
}

// A sink that keeps what is written, like MemoryChannel, without growing after
// the first batch.
class SinkChannel final : public ByteChannel {
  public:
    explicit SinkChannel(std::size_t capacity) : buffer_(capacity) {}
    IoResult read(std::span<std::uint8_t>) override { return IoResult::wouldBlock(); }
    IoResult write(std::span<const std::uint8_t> from) override {
        const std::size_t n = std::min(from.size(), buffer_.size() - used_);
        if (n == 0) {
            return IoResult::wouldBlock();
        }
        std::memcpy(buffer_.data() + used_, from.data(), n);
        used_ += n;
        return IoResult::progress(n);
    }
    void reset() noexcept { used_ = 0; }
    std::uint8_t* data() noexcept { return buffer_.data(); }

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

void Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> source(kBatchBytes, 0x5A);
    std::vector<std::uint8_t> target(kBatchBytes);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            std::memcpy(target.data() + i * kFrameBytes, source.data() + i * kFrameBytes,
                        kFrameBytes);
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
}

void WriteFrames(benchmark::State& state) {
    SinkChannel sink(kBatchBytes);
    FrameWriter writer(SIZE_MAX, SIZE_MAX);
    std::vector<RelayMessage> batch;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (std::size_t i = 0; i < kFrames; ++i) {
            batch.push_back(videoMessage(static_cast<std::uint8_t>(i)));
        }
        sink.reset();
        state.ResumeTiming();
        for (RelayMessage& m : batch) {
            writer.queueMessage(std::move(m));
        }
        while (!writer.empty()) {
            writer.flush(sink);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
}

void ReadFrames(benchmark::State& state) {
    MemoryChannel channel;
    for (std::size_t i = 0; i < kFrames; ++i) {
        channel.supply(encodeFrame(videoMessage(static_cast<std::uint8_t>(i))));
    }
    FrameReader reader;
    for (auto _ : state) {
        channel.rewind();
        std::size_t got = 0;
        while (got < kFrames) {
            if (auto message = reader.readMessage(channel)) {
                benchmark::DoNotOptimize(message->payload.data());
                ++got;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
}

BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration to print the ratios at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        const auto time = [&](const char* name) {
            const auto it = times_.find(name);
            return it == times_.end() ? 0.0 : it->second;
        };
        const double copy = time("Memcpy");
        const double write = time("WriteFrames");
        const double read = time("ReadFrames");
        if (copy <= 0 || write <= 0 || read <= 0) {
            return;
        }
        std::printf(
            "ratio write/memcpy: %.2f\nratio read/memcpy: %.2f\n"
            "ratio write+read/2 memcpy: %.2f\n",
            copy / write, copy / read, 2 * copy / (write + read));
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
}
