// Cost of building one core configuration the way run preparation asks for it.
#include <benchmark/benchmark.h>

#include "configgen/generate.h"
#include "generate/sample_profile.h"

namespace {

configgen::Options runOptions(const char* mode) {
  configgen::Options o = generate_test::WindowsRunOptions();
  o.Mode = mode;
  o.BypassProcess = {"WeChat.exe", "QQ.exe"};
  return o;
}

void BM_Generate(benchmark::State& state, const char* mode) {
  const configgen::Options options = runOptions(mode);
  size_t bytes = 0;
  for (auto _ : state) {
    // The profile is built and destroyed inside the timed loop, so the figure includes that cost
    // along with Generate; the options are made once outside it.
    configgen::Profile p = generate_test::SampleProfile();
    auto out = configgen::Generate(p, options);
    if (!out) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // Size of the last output, not a sum over iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(BM_Generate, smart, "smart");
BENCHMARK_CAPTURE(BM_Generate, global, "global");

}  // namespace
