// UTF-8 validation runs on every text that arrives from the relay and on every
// clipboard text; conversion runs on every clipboard text. Reported in bytes/s
// beside a plain byte scan of the same buffer (memchr), the floor for any pass
// over the data.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "base/utf.h"

namespace {

std::string mixedText(std::size_t size) {
    const std::string unit = "Bağlantı talebi · onay bekleniyor… 🙂 plain ASCII text, ";
    std::string text;
    while (text.size() + unit.size() <= size) {
        text += unit;
    }
    return text;
}

void ValidateUtf8(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarvolin::remote::isValidUtf8(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Utf8ToUtf16(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarvolin::remote::utf8ToUtf16(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void MemchrScan(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(text.data(), 0, text.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ValidateUtf8)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(Utf8ToUtf16)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(MemchrScan)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
