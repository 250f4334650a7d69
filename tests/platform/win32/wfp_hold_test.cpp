// The Windows traffic hold: its filter set as data, the order in which it is put in place (against
// a recording table of functions, since Wine has no filtering engine), what the real system says,
// and the check that ends a hold once the adapter's routes are in.
#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include "platform/network_watch.h"
#include "platform/traffic_hold.h"
#include "platform/win32/network_changes.h"
#include "platform/win32/wfp.h"

namespace {

using platform::wfp::Action;
using platform::wfp::Condition;
using platform::wfp::Filter;
using platform::wfp::Layer;
using F = Condition::Field;

// FilterSet builds its core permits from this path, and the recording table's GetAppIdFromFileName
// expects exactly it back, so both tests must go on using the one constant.
const std::wstring kCore = L"C:\\Program Files\\Tessevo\\sing-box.exe";

// The whole list is compared with ==, so the order of the filters, their names and the order of
// conditions inside each one count as much as the values do.
TEST(WfpHold, FilterSet) {
  // Every permit weighs 12 and each layer's block weighs 0. Within a sublayer the heavier filter
  // is evaluated first, so a permitted connection is decided before the block sees it.
  auto p = [](Layer l, const std::wstring& what, std::vector<Condition> c) {
    const std::wstring layer =
        (l == Layer::ConnectV4 || l == Layer::ConnectV6 ? L"connect" : L"accept") +
        std::wstring(l == Layer::ConnectV6 || l == Layer::AcceptV6 ? L" IPv6" : L" IPv4");
    return Filter{
        L"Tessevo hold: permit " + what + L" (" + layer + L")", l, Action::Permit, 12, false, std::move(c)};
  };
  auto block = [](Layer l, const std::wstring& layer) {
    // With no conditions the filter matches all traffic at its layer. It is also the one kind with
    // hard set, which CallOrder looks for again in the engine's flags.
    return Filter{L"Tessevo hold: block everything else (" + layer + L")", l, Action::Block, 0, true, {}};
  };
  const Condition core{.field = F::AppId, .path = kCore}, loop{.field = F::Loopback};
  const Condition udp{.field = F::Protocol, .value = 17}, icmp6{.field = F::Protocol, .value = 58};
  auto port = [](F f, uint64_t v) { return Condition{.field = f, .value = v}; };
  // nd(Layer::ConnectV6, 133) yields the name "Tessevo hold: permit neighbour discovery type 133
  // (connect IPv6)" and two conditions, the protocol first and then the type.
  auto nd = [&](Layer l, uint64_t t) {
    return p(l, L"neighbour discovery type " + std::to_wstring(t), {icmp6, port(F::IcmpType, t)});
  };
  // The value needs more than 32 bits on purpose: cut to 32 it would be 0x23456789 and the
  // comparison would fail.
  const Condition adapter{.field = F::LocalInterface, .value = 0x0123456789};
  // The discovery types differ by direction: a host sends router solicitations (133) and receives
  // router advertisements (134) and redirects (137), while neighbour solicitations and
  // advertisements (135, 136) go both ways. DHCP keeps the client's port as the local one at the
  // accept layers too.
  const std::vector<Filter> expected = {
      p(Layer::ConnectV4, L"the core", {core}),
      p(Layer::ConnectV4, L"loopback", {loop}),
      p(Layer::ConnectV4, L"the adapter", {adapter}),
      p(Layer::ConnectV4, L"DHCP", {udp, port(F::LocalPort, 68), port(F::RemotePort, 67)}),
      block(Layer::ConnectV4, L"connect IPv4"),
      p(Layer::ConnectV6, L"the core", {core}),
      p(Layer::ConnectV6, L"loopback", {loop}),
      p(Layer::ConnectV6, L"the adapter", {adapter}),
      p(Layer::ConnectV6, L"DHCPv6", {udp, port(F::LocalPort, 546), port(F::RemotePort, 547)}),
      nd(Layer::ConnectV6, 133),
      nd(Layer::ConnectV6, 135),
      nd(Layer::ConnectV6, 136),
      block(Layer::ConnectV6, L"connect IPv6"),
      p(Layer::AcceptV4, L"the core", {core}),
      p(Layer::AcceptV4, L"loopback", {loop}),
      p(Layer::AcceptV4, L"the adapter", {adapter}),
      p(Layer::AcceptV4, L"DHCP", {udp, port(F::LocalPort, 68), port(F::RemotePort, 67)}),
      block(Layer::AcceptV4, L"accept IPv4"),
      p(Layer::AcceptV6, L"the core", {core}),
      p(Layer::AcceptV6, L"loopback", {loop}),
      p(Layer::AcceptV6, L"the adapter", {adapter}),
      p(Layer::AcceptV6, L"DHCPv6", {udp, port(F::LocalPort, 546), port(F::RemotePort, 547)}),
      nd(Layer::AcceptV6, 134),
      nd(Layer::AcceptV6, 135),
      nd(Layer::AcceptV6, 136),
      nd(Layer::AcceptV6, 137),
      block(Layer::AcceptV6, L"accept IPv6"),
  };
  EXPECT_EQ(platform::wfp::HoldFilters(kCore, 0x0123456789), expected);
  // Without the adapter (the old core took it along) the same set, less its permits.
  std::vector<Filter> without;
  // An adapter permit is known by its first condition. The blocks have none, so emptiness is
  // tested before conditions[0] is read. Of the 27 filters, the four adapter permits drop out and
  // 23 remain, in the same order.
  for (const Filter& f : expected)
    if (f.conditions.empty() || f.conditions[0].field != F::LocalInterface) without.push_back(f);
  EXPECT_EQ(platform::wfp::HoldFilters(kCore, std::nullopt), without);
}

// The recording table: every call is noted, and the step named in failAt fails.
struct Recording {
  std::vector<std::string> calls;
  std::string failAt;
  // At -1 the very first filter would fail already, since the count after one call is 1 and 1 >
  // -1.
  int filtersBeforeFailure = -1;  // with failAt "filter": how many filters succeed first
  // Kept apart from the fixed error of the other steps because the code returned by open decides
  // the kind of error the caller gets.
  DWORD openError = ERROR_ACCESS_DENIED;
  UINT32 sessionFlags = 0;
  UINT16 sublayerWeight = 0;
  // These are shallow copies: their pointers lead to memory owned by the caller of FilterAdd,
  // which need not outlive the call, so a check after Apply may read plain values only.
  std::vector<FWPM_FILTER0> filters;  // their scalar fields only
  bool closed = false;
};
// The table's functions capture nothing and reach the current case's record through this pointer,
// so it must be set before Apply is called with the table.
Recording* rec = nullptr;
// Only ever compared, never dereferenced; any value other than null would serve.
HANDLE const kEngine = reinterpret_cast<HANDLE>(0x4711);
FWP_BYTE_BLOB kAppIdBlob{};

// The name is noted before the outcome is chosen, so a failing step still appears in the calls. An
// empty failAt equals no step's name and lets everything succeed.
DWORD step(const std::string& name) {
  rec->calls.push_back(name);
  return rec->failAt == name ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

platform::wfp::Api recordingApi() {
  platform::wfp::Api a;
  a.EngineOpen = [](const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0* s,
                    HANDLE* h) -> DWORD {
    rec->calls.push_back("open");
    // Noted ahead of the failure check, so the flags can be verified in the cases where open fails
    // as well.
    rec->sessionFlags = s->flags;
    if (rec->failAt == "open") return rec->openError;
    *h = kEngine;
    return ERROR_SUCCESS;
  };
  a.EngineClose = [](HANDLE h) -> DWORD {
    EXPECT_EQ(h, kEngine);
    rec->calls.push_back("close");
    return ERROR_SUCCESS;
  };
  a.TransactionBegin = [](HANDLE, UINT32) { return step("begin"); };
  a.TransactionCommit = [](HANDLE) { return step("commit"); };
  a.TransactionAbort = [](HANDLE) { return step("abort"); };
  a.ProviderAdd = [](HANDLE, const FWPM_PROVIDER0*, PSECURITY_DESCRIPTOR) { return step("provider"); };
  a.SubLayerAdd = [](HANDLE, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
    rec->sublayerWeight = s->weight;
    return step("sublayer");
  };
  a.FilterAdd = [](HANDLE, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64*) -> DWORD {
    rec->calls.push_back("filter");
    rec->filters.push_back(*f);
    // The filter is stored first and counted after: with filtersBeforeFailure at 2, the third call
    // makes the size 3 and fails, which gives three "filter" entries.
    if (rec->failAt == "filter" && static_cast<int>(rec->filters.size()) > rec->filtersBeforeFailure)
      return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
  };
  a.GetAppIdFromFileName = [](const wchar_t* path, FWP_BYTE_BLOB** blob) -> DWORD {
    EXPECT_EQ(std::wstring(path), kCore);
    const DWORD r = step("appid");
    // The blob is handed out on success alone, which is why the failing "appid" case expects no
    // "free".
    if (r == ERROR_SUCCESS) *blob = &kAppIdBlob;
    return r;
  };
  a.FreeMemory = [](void** p) {
    EXPECT_EQ(*p, &kAppIdBlob);
    rec->calls.push_back("free");
  };
  return a;
}

TEST(WfpHold, CallOrder) {
  const std::vector<Filter> set = platform::wfp::HoldFilters(kCore, std::nullopt);
  std::vector<std::string> all = {"open", "appid", "begin", "provider", "sublayer"};
  // One "filter" call per entry but a single "appid" before them, although four filters name the
  // core: the blob is looked up once and shared.
  all.insert(all.end(), set.size(), "filter");
  // There is no "close" on success: the open engine handle is what Apply returns, and a dynamic
  // session's filters vanish when it closes.
  all.insert(all.end(), {"commit", "free"});
  std::vector<std::string> threeFilters = {"open",   "appid",  "begin", "provider", "sublayer", "filter",
                                           "filter", "filter", "abort", "free",     "close"};
  struct Case {
    std::string failAt;
    int filtersBefore = -1;
    DWORD openError = ERROR_ACCESS_DENIED;
    std::vector<std::string> calls;
    std::optional<base::ErrorKind> error;  // nullopt: the hold is in place
  };
  // Cleanup undoes only what was reached: "abort" appears once begin has succeeded, "free" once
  // the blob exists, "close" once the engine is open.
  const std::vector<Case> cases = {
      {"", -1, 0, all, std::nullopt},
      {"open", -1, RPC_S_CANNOT_SUPPORT, {"open"}, base::ErrorKind::NotSupported},
      {"open", -1, ERROR_ACCESS_DENIED, {"open"}, base::ErrorKind::Generic},
      {"appid", -1, 0, {"open", "appid", "close"}, base::ErrorKind::Generic},
      {"begin", -1, 0, {"open", "appid", "begin", "free", "close"}, base::ErrorKind::Generic},
      {"provider",
       -1,
       0,
       {"open", "appid", "begin", "provider", "abort", "free", "close"},
       base::ErrorKind::Generic},
      {"sublayer",
       -1,
       0,
       {"open", "appid", "begin", "provider", "sublayer", "abort", "free", "close"},
       base::ErrorKind::Generic},
      {"filter", 2, 0, threeFilters, base::ErrorKind::Generic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failing: " + (c.failAt.empty() ? std::string("nothing") : c.failAt));
    Recording r{.failAt = c.failAt, .filtersBeforeFailure = c.filtersBefore, .openError = c.openError};
    rec = &r;
    auto applied = platform::wfp::Apply(recordingApi(), set);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.sessionFlags, 1u);  // dynamic
    ASSERT_EQ(applied.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_TRUE(applied.error().Is(*c.error)) << applied.error().Message();
      EXPECT_EQ(applied.error().Message().rfind("traffic hold: ", 0), 0u) << applied.error().Message();
      // A failed Apply has no handle to compare and may have added some filters or none, so the
      // checks below are for success only.
      continue;
    }
    EXPECT_EQ(*applied, kEngine);
    // The largest weight a UINT16 holds, which puts the sublayer ahead of lighter ones.
    EXPECT_EQ(r.sublayerWeight, 0xffff);
    // What reached the engine is the data, filter by filter.
    ASSERT_EQ(r.filters.size(), set.size());
    for (size_t i = 0; i < set.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.filters[i].action.type,
                set[i].action == Action::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK);
      EXPECT_EQ(r.filters[i].weight.type, FWP_UINT8);
      EXPECT_EQ(r.filters[i].weight.uint8, set[i].weight);
      EXPECT_EQ(r.filters[i].numFilterConditions, set[i].conditions.size());
      EXPECT_EQ(r.filters[i].flags, set[i].hard ? 8u : 0u);  // clear action right
    }
  }
  rec = nullptr;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The system's own engine: Wine has none, so the hold says why and is not supported; a real
// Windows machine either holds (and ends the hold at once) or says why.
TEST(WfpHold, OnThisSystem) {
  auto hold = platform::HoldTraffic("Halvarn");
  if (underWine()) {
    ASSERT_FALSE(hold.has_value());
    EXPECT_TRUE(hold.error().Is(base::ErrorKind::NotSupported)) << hold.error().Message();
    EXPECT_NE(hold.error().Message().find("traffic hold"), std::string::npos) << hold.error().Message();
  } else if (!hold) {
    // A refusal, for instance for want of administrator rights, passes here as long as it carries
    // a message.
    EXPECT_FALSE(hold.error().Message().empty());
  }
}

TEST(TunnelRoutes, DefaultRouteIntoTheAdapter) {
  // Zeroed first, so the two LUIDs differ in the index alone and aliasOf can tell them apart by
  // their whole Value.
  NET_LUID tunnel{}, wifi{};
  tunnel.Info.NetLuidIndex = 3;
  wifi.Info.NetLuidIndex = 1;
  auto route = [](const NET_LUID& on, const char* prefix, UINT8 length) {
    MIB_IPFORWARD_ROW2 r{};
    r.InterfaceLuid = on;
    r.DestinationPrefix.Prefix.si_family = AF_INET;
    inet_pton(AF_INET, prefix, &r.DestinationPrefix.Prefix.Ipv4.sin_addr);
    r.DestinationPrefix.PrefixLength = length;
    return r;
  };
  auto aliasOf = [&](const NET_LUID& l) -> std::string {
    return l.Value == tunnel.Value ? "Halvarn" : "Wi-Fi";
  };
  struct Case {
    std::string name;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    bool up;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {route(wifi, "0.0.0.0", 0), route(tunnel, "172.19.0.0", 30)}, false},
      {"a default route into it", {route(wifi, "0.0.0.0", 0), route(tunnel, "0.0.0.0", 0)}, true},
      {"both halves",
       {route(wifi, "0.0.0.0", 0), route(tunnel, "0.0.0.0", 1), route(tunnel, "128.0.0.0", 1)},
       true},
      {"one half only", {route(wifi, "0.0.0.0", 0), route(tunnel, "128.0.0.0", 1)}, false},
      {"halves on the uplink", {route(wifi, "0.0.0.0", 1), route(wifi, "128.0.0.0", 1)}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::network_win32::RoutesIntoAdapter(c.rows.data(), c.rows.size(), "Halvarn", aliasOf),
              c.up)
        << c.name;
}

// No adapter of that name here: the system's table answers "not yet", after the short wait for a
// change.
TEST(TunnelRoutes, OnThisSystem) {
  auto up = platform::TunnelRoutesUp("Halvarn-absent");
  // An absent adapter is an ordinary false and not an error, so a caller can tell "not yet" from a
  // failed query.
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  EXPECT_FALSE(*up);
}

}  // namespace
