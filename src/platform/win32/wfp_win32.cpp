#include <memory>
#include <mutex>

#include "platform/win32/proc.h"
#include "platform/win32/wfp.h"

namespace platform::wfp {

namespace {

// The layer and condition keys, as the SDK's fwpmu.h defines them (mingw-w64 lacks them).
constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// For ICMP the local port field carries the message type.
constexpr GUID kLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};

// The client's own provider and sublayer.
constexpr GUID kProvider = {0x6c1d3a7e, 0x52b4, 0x4f0e, {0x9a, 0x31, 0x0d, 0x8e, 0x47, 0x2b, 0xc5, 0x19}};
constexpr GUID kSublayer = {0x2f9e81c4, 0x7d03, 0x4b6a, {0xb5, 0x58, 0xe1, 0x3c, 0x90, 0x6a, 0x24, 0xd7}};
// Above the system's own sublayers, so a hold is decided before anything else is asked.
constexpr UINT16 kSublayerWeight = 0xffff;

constexpr UINT32 kSessionDynamic = 0x00000001;    // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kClearActionRight = 0x00000008;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
constexpr UINT32 kAuthnDefault = 0xffffffff;      // RPC_C_AUTHN_DEFAULT

constexpr uint8_t kUdp = 17, kIcmpV6 = 58;
constexpr uint8_t kPermitWeight = 12, kBlockWeight = 0;

const GUID& layerKey(Layer l) {
  switch (l) {
    case Layer::ConnectV4:
      return kConnectV4;
    case Layer::ConnectV6:
      return kConnectV6;
    case Layer::AcceptV4:
      return kAcceptV4;
    case Layer::AcceptV6:
      return kAcceptV6;
  }
  return kConnectV4;
}

bool six(Layer l) { return l == Layer::ConnectV6 || l == Layer::AcceptV6; }
bool outbound(Layer l) { return l == Layer::ConnectV4 || l == Layer::ConnectV6; }

std::wstring layerName(Layer l) {
  return std::wstring(outbound(l) ? L"connect" : L"accept") + (six(l) ? L" IPv6" : L" IPv4");
}

Filter permit(Layer l, const std::wstring& what, std::vector<Condition> conditions) {
  return {.name = L"Tessevo hold: permit " + what + L" (" + layerName(l) + L")",
          .layer = l,
          .action = Action::Permit,
          .weight = kPermitWeight,
          .hard = false,
          .conditions = std::move(conditions)};
}

using F = Condition::Field;

}  // namespace

std::vector<Filter> HoldFilters(const std::wstring& core, std::optional<uint64_t> adapterLuid) {
  std::vector<Filter> out;
  for (Layer l : {Layer::ConnectV4, Layer::ConnectV6, Layer::AcceptV4, Layer::AcceptV6}) {
    out.push_back(permit(l, L"the core", {{.field = F::AppId, .path = core}}));
    out.push_back(permit(l, L"loopback", {{.field = F::Loopback}}));
    if (adapterLuid)
      out.push_back(permit(l, L"the adapter", {{.field = F::LocalInterface, .value = *adapterLuid}}));
    // The client's side of DHCP: from its port to the server's going out, the reverse coming in.
    const uint64_t client = six(l) ? 546 : 68, server = six(l) ? 547 : 67;
    out.push_back(permit(l, six(l) ? L"DHCPv6" : L"DHCP",
                         {{.field = F::Protocol, .value = kUdp},
                          {.field = F::LocalPort, .value = client},
                          {.field = F::RemotePort, .value = server}}));
    if (six(l)) {
      // Neighbour discovery: router solicitations go out, advertisements and redirects come in,
      // neighbour solicitations and advertisements go both ways.
      const std::vector<uint64_t> types =
          outbound(l) ? std::vector<uint64_t>{133, 135, 136} : std::vector<uint64_t>{134, 135, 136, 137};
      for (uint64_t t : types)
        out.push_back(permit(l, L"neighbour discovery type " + std::to_wstring(t),
                             {{.field = F::Protocol, .value = kIcmpV6}, {.field = F::IcmpType, .value = t}}));
    }
    out.push_back({.name = L"Tessevo hold: block everything else (" + layerName(l) + L")",
                   .layer = l,
                   .action = Action::Block,
                   .weight = kBlockWeight,
                   .hard = true,
                   .conditions = {}});
  }
  return out;
}

base::Result<const Api*> SystemApi() {
  static std::once_flag once;
  static Api* api = nullptr;
  static std::string why;
  std::call_once(once, [] {
    HMODULE lib = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) {
      why = "traffic hold: fwpuclnt.dll cannot be loaded: error " + std::to_string(GetLastError());
      return;
    }
    auto* t = new Api();  // kept with the library for the rest of the process
    struct Entry {
      const char* name;
      void** slot;
    };
    const Entry entries[] = {
        {"FwpmEngineOpen0", reinterpret_cast<void**>(&t->EngineOpen)},
        {"FwpmEngineClose0", reinterpret_cast<void**>(&t->EngineClose)},
        {"FwpmTransactionBegin0", reinterpret_cast<void**>(&t->TransactionBegin)},
        {"FwpmTransactionCommit0", reinterpret_cast<void**>(&t->TransactionCommit)},
        {"FwpmTransactionAbort0", reinterpret_cast<void**>(&t->TransactionAbort)},
        {"FwpmProviderAdd0", reinterpret_cast<void**>(&t->ProviderAdd)},
        {"FwpmSubLayerAdd0", reinterpret_cast<void**>(&t->SubLayerAdd)},
        {"FwpmFilterAdd0", reinterpret_cast<void**>(&t->FilterAdd)},
        {"FwpmGetAppIdFromFileName0", reinterpret_cast<void**>(&t->GetAppIdFromFileName)},
        {"FwpmFreeMemory0", reinterpret_cast<void**>(&t->FreeMemory)},
    };
    for (const Entry& e : entries) {
      *e.slot = Proc<void*>(lib, e.name);
      if (*e.slot == nullptr) {
        why = std::string("traffic hold: fwpuclnt.dll has no ") + e.name;
        delete t;
        return;
      }
    }
    api = t;
  });
  if (api == nullptr) return base::Fail(base::ErrorKind::NotSupported, why);
  return api;
}

namespace {

// One filter in the form the engine takes, with the values its conditions point at.
struct Built {
  FWPM_FILTER0 filter{};
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  std::vector<std::unique_ptr<UINT64>> luids;
};

void build(const Filter& f, FWP_BYTE_BLOB* appId, Built& b) {
  for (const Condition& c : f.conditions) {
    FWPM_FILTER_CONDITION0 fc{};
    fc.matchType = FWP_MATCH_EQUAL;
    switch (c.field) {
      case F::AppId:
        fc.fieldKey = kAppId;
        fc.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        fc.conditionValue.byteBlob = appId;
        break;
      case F::Loopback:
        fc.fieldKey = kFlags;
        fc.matchType = FWP_MATCH_FLAGS_ALL_SET;
        fc.conditionValue.type = FWP_UINT32;
        fc.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
        break;
      case F::Protocol:
        fc.fieldKey = kProtocol;
        fc.conditionValue.type = FWP_UINT8;
        fc.conditionValue.uint8 = static_cast<UINT8>(c.value);
        break;
      case F::LocalPort:
      case F::IcmpType:
        fc.fieldKey = kLocalPort;
        fc.conditionValue.type = FWP_UINT16;
        fc.conditionValue.uint16 = static_cast<UINT16>(c.value);
        break;
      case F::RemotePort:
        fc.fieldKey = kRemotePort;
        fc.conditionValue.type = FWP_UINT16;
        fc.conditionValue.uint16 = static_cast<UINT16>(c.value);
        break;
      case F::LocalInterface:
        fc.fieldKey = kLocalInterface;
        fc.conditionValue.type = FWP_UINT64;
        b.luids.push_back(std::make_unique<UINT64>(c.value));
        fc.conditionValue.uint64 = b.luids.back().get();
        break;
    }
    b.conditions.push_back(fc);
  }
  b.filter.displayData.name = const_cast<wchar_t*>(f.name.c_str());
  b.filter.flags = f.hard ? kClearActionRight : 0;
  b.filter.providerKey = const_cast<GUID*>(&kProvider);
  b.filter.layerKey = layerKey(f.layer);
  b.filter.subLayerKey = kSublayer;
  b.filter.weight.type = FWP_UINT8;
  b.filter.weight.uint8 = f.weight;
  b.filter.numFilterConditions = static_cast<UINT32>(b.conditions.size());
  b.filter.filterCondition = b.conditions.empty() ? nullptr : b.conditions.data();
  b.filter.action.type = f.action == Action::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
}

std::string failed(const char* step, DWORD err) {
  return std::string("traffic hold: ") + step + ": error " + std::to_string(err);
}

}  // namespace

base::Result<HANDLE> Apply(const Api& api, const std::vector<Filter>& filters) {
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(L"Tessevo traffic hold");
  session.flags = kSessionDynamic;
  HANDLE engine = nullptr;
  DWORD err = api.EngineOpen(nullptr, kAuthnDefault, nullptr, &session, &engine);
  if (err != ERROR_SUCCESS || engine == nullptr) {
    // Wine answers RPC_S_CANNOT_SUPPORT; a system without the filtering engine, much the same.
    const bool unsupported =
        err == RPC_S_CANNOT_SUPPORT || err == ERROR_NOT_SUPPORTED || err == ERROR_SUCCESS;
    return base::Fail(unsupported ? base::ErrorKind::NotSupported : base::ErrorKind::Generic,
                      failed("the filtering engine cannot be opened", err));
  }
  // The application id of each program named (the core: one), asked once.
  std::vector<std::pair<std::wstring, FWP_BYTE_BLOB*>> ids;
  auto release = [&] {
    for (auto& [path, blob] : ids) api.FreeMemory(reinterpret_cast<void**>(&blob));
  };
  auto fail = [&](bool inTransaction, const char* step, DWORD e) -> base::Result<HANDLE> {
    if (inTransaction) api.TransactionAbort(engine);
    release();
    api.EngineClose(engine);
    return base::Fail(failed(step, e));
  };
  for (const Filter& f : filters)
    for (const Condition& c : f.conditions) {
      if (c.field != F::AppId) continue;
      bool known = false;
      for (const auto& [path, blob] : ids) known = known || path == c.path;
      if (known) continue;
      FWP_BYTE_BLOB* blob = nullptr;
      if ((err = api.GetAppIdFromFileName(c.path.c_str(), &blob)) != ERROR_SUCCESS)
        return fail(false, "the core's application id", err);
      ids.emplace_back(c.path, blob);
    }
  if ((err = api.TransactionBegin(engine, 0)) != ERROR_SUCCESS) return fail(false, "transaction", err);

  FWPM_PROVIDER0 provider{};
  provider.providerKey = kProvider;
  provider.displayData.name = const_cast<wchar_t*>(L"Tessevo");
  if ((err = api.ProviderAdd(engine, &provider, nullptr)) != ERROR_SUCCESS)
    return fail(true, "provider", err);

  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kSublayer;
  sublayer.displayData.name = const_cast<wchar_t*>(L"Tessevo traffic hold");
  sublayer.providerKey = const_cast<GUID*>(&kProvider);
  sublayer.weight = kSublayerWeight;
  if ((err = api.SubLayerAdd(engine, &sublayer, nullptr)) != ERROR_SUCCESS)
    return fail(true, "sublayer", err);

  for (const Filter& f : filters) {
    FWP_BYTE_BLOB* appId = nullptr;
    for (const Condition& c : f.conditions)
      for (const auto& [path, blob] : ids)
        if (c.field == F::AppId && path == c.path) appId = blob;
    Built b;
    build(f, appId, b);
    UINT64 id = 0;
    if ((err = api.FilterAdd(engine, &b.filter, nullptr, &id)) != ERROR_SUCCESS)
      return fail(true, "filter", err);
  }
  if ((err = api.TransactionCommit(engine)) != ERROR_SUCCESS) return fail(true, "commit", err);
  release();
  return engine;
}

}  // namespace platform::wfp
