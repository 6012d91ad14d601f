/*
 * Captures standard error to check three things. debugLog writes its text as one line behind a
 * fixed prefix and a newline. debugWrite writes its text unchanged. Lines written by several
 * threads at once never interleave.
 */
#include "base/debug_log.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvolin::remote {
namespace {

TEST(DebugLog, WritesOnePrefixedLineToStandardError) {
    testing::internal::CaptureStderr();
    debugLog("partial transfer recovery is unavailable.");
    // An empty message still yields the prefix and a newline.
    debugLog("");
    debugWrite("Tarvolin.Remote: ready\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tarvolin.Remote: partial transfer recovery is unavailable.\n"
              "Tarvolin.Remote: \n"
              "Tarvolin.Remote: ready\n");
}

TEST(DebugLog, LinesFromSeveralThreadsStayWhole) {
    const std::string text(200, 'x');
    testing::internal::CaptureStderr();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                debugLog(text);
            }
        });
    }
    // Clearing the vector joins every jthread, so all 200 lines (4 threads × 50) are written
    // before the capture ends.
    threads.clear();
    const std::string output = testing::internal::GetCapturedStderr();
    const std::string line = "Tarvolin.Remote: " + text + "\n";
    ASSERT_EQ(output.size(), line.size() * 200);
    // Each fixed-size slot must hold one whole line, which fails if any two writes interleave.
    for (std::size_t at = 0; at < output.size(); at += line.size()) {
        ASSERT_EQ(output.compare(at, line.size(), line), 0) << "at " << at;
    }
}

}  // namespace
}  // namespace tarvolin::remote
