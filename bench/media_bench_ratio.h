// A console reporter that also remembers each benchmark's time per iteration
// (CPU time, or real time for benchmarks that use it; the fastest of the
// repetitions when there are several), so that a benchmark program can print
// "ours / peer" ratios for pairs measured in the same run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>

namespace tarvolin::remote::bench {

class RatioReporter final : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const double seconds = run.run_name.time_type.empty() ? run.cpu_accumulated_time
                                                                      : run.real_accumulated_time;
                const double ns = seconds * 1e9 / static_cast<double>(run.iterations);
                const std::string name = run.run_name.function_name;
                const auto it = times_.find(name);
                if (it == times_.end() || ns < it->second) {
                    times_[name] = ns;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "label: ours X ms, peer Y ms, ratio Z" for each pair found.
    void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        std::printf("\nRatios (ours / peer, same run):\n");
        for (const auto& [ours, peer] : pairs) {
            const auto a = times_.find(ours);
            const auto b = times_.find(peer);
            if (a == times_.end() || b == times_.end()) {
                continue;
            }
            std::printf("  %-40s %8.3f ms  vs  %-40s %8.3f ms  ratio %.3f\n", ours.c_str(),
                        a->second / 1e6, peer.c_str(), b->second / 1e6, a->second / b->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

// Ours and the peer in alternating short rounds; the fastest round of each,
// per call. On a shared machine the load changes from second to second, and
// alternating keeps both sides under the same conditions. Thread CPU time
// suits single-threaded work; wall time is for work spread over threads.
enum class Clock { ThreadCpu, Wall };

inline double nowSeconds(Clock clock) {
    if (clock == Clock::Wall) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct PairedResult {
    double oursMs;
    double peerMs;
};

inline PairedResult measurePaired(const std::function<void()>& ours,
                                  const std::function<void()>& peer, Clock clock, int rounds = 40,
                                  int callsPerRound = 10) {
    double best[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    const std::function<void()>* sides[2] = {&ours, &peer};
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const double start = nowSeconds(clock);
            for (int i = 0; i < callsPerRound; ++i) {
                (*sides[side])();
            }
            best[side] = std::min(best[side], (nowSeconds(clock) - start) / callsPerRound);
        }
    }
    return {best[0] * 1e3, best[1] * 1e3};
}

inline void printPaired(const char* label, PairedResult r) {
    std::printf("  %-44s ours %8.3f ms  peer %8.3f ms  ratio %.3f\n", label, r.oursMs, r.peerMs,
                r.oursMs / r.peerMs);
}

// Runs the registered benchmarks and prints the ratios of `pairs`.
inline int runWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace tarvolin::remote::bench
