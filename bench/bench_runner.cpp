// Costs of what the runner does while a run lasts: merging the API's connection list into the route
// log (against a bare parse of the same bytes), the status line and the route report.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/status_text.h"
#include "runner/route_log.h"
#include "runner/runner.h"

namespace {

// A reply like the core's API gives with n open connections to n/4 sites, each with its metadata.
std::string reply(int n, int generation) {
  nlohmann::json conns = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    conns.push_back({{"id", "3f1c9a7e-0000-4000-8000-" + std::to_string(100000000000 + generation * n + i)},
                     {"metadata",
                      {{"network", "tcp"},
                       {"type", "tun/tun-in"},
                       {"sourceIP", "172.19.0.1"},
                       {"destinationIP", "142.250." + std::to_string(i % 250) + ".1"},
                       {"sourcePort", std::to_string(40000 + i)},
                       {"destinationPort", "443"},
                       {"host", "site" + std::to_string(i / 4) + ".example.com"},
                       {"dnsMode", "normal"},
                       {"processPath", "C:\\Program Files\\Browser\\browser.exe"}}},
                     {"upload", 1234},
                     {"download", 56789},
                     {"start", "2026-12-15T10:00:00.123456789+08:00"},
                     {"chains", {i % 3 ? "proxy" : "direct"}},
                     {"rule", i % 3 ? "final" : "rule_set=geosite-cn => route(direct)"}});
  }
  return nlohmann::json{{"downloadTotal", 1}, {"uploadTotal", 2}, {"connections", conns}, {"memory", 3}}.dump();
}

// A poll that finds 2,000 connections, all new: decoding and merging.
void BM_MergeReply2000(benchmark::State& state) {
  const std::string a = reply(2000, 0), b = reply(2000, 1);
  runner::RouteLog log;
  bool flip = false;
  for (auto _ : state) {
    auto conns = runner::DecodeConnections(flip ? a : b);
    log.add(*conns);
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_MergeReply2000);

// The reference: parsing the same bytes into a JSON tree and nothing else.
void BM_ParseReply2000(benchmark::State& state) {
  const std::string a = reply(2000, 0);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(a));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_ParseReply2000);

void BM_StatusText(benchmark::State& state) {
  runner::Snapshot snap;
  snap.mode = "smart";
  snap.status.state = runner::State::Connected;
  snap.status.phase = runner::Phase::Up;
  snap.health.Core = snap.health.Foreign = snap.health.CN = true;
  snap.health.LatencyMs = 123;
  snap.health.At = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(app::StatusText(snap));
}
BENCHMARK(BM_StatusText);

// The route report of a full log: copying and ordering the 500 entries, the probe head, the rows.
void BM_RouteReport500(benchmark::State& state) {
  runner::RouteLog log;
  log.add(*runner::DecodeConnections(reply(2000, 0)));  // 500 sites
  runner::Health h;
  h.Core = h.Foreign = h.CN = true;
  h.LatencyMs = 88;
  h.At = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string report = app::ProbeSummary(h, std::chrono::system_clock::now()) + "\n";
    report += runner::FormatRouteTable(log.Routes(), "");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_RouteReport500);

}  // namespace
