// Cost of building one core configuration the way run preparation asks for it.
#include <benchmark/benchmark.h>

#include "configgen/generate.h"

namespace {

configgen::Profile sampleProfile() {
  configgen::Profile p;
  p.Server = "vpn.example.net";
  p.ServerPort = 8443;
  p.UUID = "c8ba4b04-2ac2-4fe5-9d61-dc1a1679618a";
  p.ServerName = "www.example.org";
  p.PublicKey = "c1oIB6JekhDNMEsdOEfzLpqg8wVR1HVYYn2jHR4xE3k";
  p.ShortID = "0123456789abcdef";
  return p;
}

configgen::Options runOptions(const char* mode) {
  configgen::Options o;
  o.Platform = "windows";
  o.RuleSetDir = "C:\\Program Files\\Tessevo\\rulesets";
  o.CachePath = "C:\\Users\\u\\AppData\\Local\\HalvarnVPN\\cache.db";
  o.ReportPort = 23001;
  o.ReportUser = "5f3a9c1e77d0";
  o.ReportPass = "9c1e77d05f3a";
  o.ClashPort = 23002;
  o.ClashSecret = "77d05f3a9c1e";
  o.Mode = mode;
  o.BypassProcess = {"WeChat.exe", "QQ.exe"};
  return o;
}

void BM_Generate(benchmark::State& state, const char* mode) {
  const configgen::Options options = runOptions(mode);
  size_t bytes = 0;
  for (auto _ : state) {
    configgen::Profile p = sampleProfile();
    auto out = configgen::Generate(p, options);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(BM_Generate, smart, "smart");
BENCHMARK_CAPTURE(BM_Generate, global, "global");

}  // namespace
