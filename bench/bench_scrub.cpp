// Scrubbing cost: a report detail at its 4 KiB cap, and a 1 MiB text before the cap applies.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "report/scrub.h"

namespace {

// Log-like text with every kind of thing Scrub replaces, repeated to size bytes.
std::string logText(size_t size) {
  const std::string block =
      "2025/03/01 08:05:09 ERROR outbound/vless[proxy]: dial tcp 203.0.113.7:443: i/o timeout "
      "uuid=550e8400-e29b-41d4-a716-446655440000 public_key=Ab3_-Zk9Qw0eRt5yUi8oPl1aSd2fGh4jKl6zXc7vBnM "
      "connection to api.example.org via 2001:db8:0:1::5 password: hunter2 SECRETPW99 lookup www.qq.com\n";
  std::string out;
  while (out.size() < size) out += block;
  out.resize(size);
  return out;
}

const std::vector<std::string> kSecrets = {"SECRETPW99", "550e8400-e29b-41d4-a716-446655440001", "0123abcd",
                                           "apisecret-0000"};

void BM_ScrubDetail4KiB(benchmark::State& state) {
  const std::string text = logText(4096);
  for (auto _ : state) benchmark::DoNotOptimize(report::Scrub(text, kSecrets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubDetail4KiB);

void BM_ScrubText1MiB(benchmark::State& state) {
  const std::string text = logText(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(report::Scrub(text, kSecrets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubText1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
