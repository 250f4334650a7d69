// The traffic hold's filters in the Windows Filtering Platform: the filter set as plain data, the
// table of fwpuclnt.dll's functions, and the one transaction that puts a set in place.
#pragma once

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::wfp {

// The ALE layers a hold filters: connections made (connect) and accepted (receive-accept).
enum class Layer : uint8_t { ConnectV4, ConnectV6, AcceptV4, AcceptV6 };
enum class Action : uint8_t { Permit, Block };

struct Condition {
  enum class Field : uint8_t {
    AppId,      // the program, by its full path (made into the platform's application id)
    Loopback,   // the connection's flags include "is loopback"
    Protocol,   // the IP protocol number
    LocalPort,  // UDP or TCP
    RemotePort,
    IcmpType,        // ICMP and ICMPv6: the message type
    LocalInterface,  // the interface's LUID
  };
  Field field;
  uint64_t value = 0;  // protocol, port, type or LUID; unused for AppId and Loopback
  std::wstring path;   // AppId

  bool operator==(const Condition&) const = default;
};

struct Filter {
  std::wstring name;  // as `netsh wfp show filters` lists it
  Layer layer;
  Action action;
  uint8_t weight;                     // within the sublayer: permits above the block
  bool hard;                          // no filter of a lower sublayer may turn it into a permit
  std::vector<Condition> conditions;  // all must match

  bool operator==(const Filter&) const = default;
};

// What a hold lets through, on each of the four layers: the core itself (by the path the client
// launches it from), loopback, the adapter's own traffic while it exists, DHCP (v4 and v6) and the
// ICMPv6 messages of neighbour discovery that keep the link's addresses; everything else is
// blocked.
std::vector<Filter> HoldFilters(const std::wstring& core, std::optional<uint64_t> adapterLuid);

// fwpuclnt.dll's functions, taken by name at run time: a system without them (or with only some)
// still runs the client, without a hold.
struct Api {
  decltype(&FwpmEngineOpen0) EngineOpen = nullptr;
  decltype(&FwpmEngineClose0) EngineClose = nullptr;
  decltype(&FwpmTransactionBegin0) TransactionBegin = nullptr;
  decltype(&FwpmTransactionCommit0) TransactionCommit = nullptr;
  decltype(&FwpmTransactionAbort0) TransactionAbort = nullptr;
  decltype(&FwpmProviderAdd0) ProviderAdd = nullptr;
  decltype(&FwpmSubLayerAdd0) SubLayerAdd = nullptr;
  decltype(&FwpmFilterAdd0) FilterAdd = nullptr;
  decltype(&FwpmGetAppIdFromFileName0) GetAppIdFromFileName = nullptr;
  decltype(&FwpmFreeMemory0) FreeMemory = nullptr;
};

// The system's table, loaded at the first call from the system folder; NotSupported when the
// library or one of its entries is missing.
base::Result<const Api*> SystemApi();

// Opens a dynamic session (its objects go when its handle closes, and the system closes it when
// the process ends, however it ends) and, in one transaction, adds the client's provider, its
// sublayer and the filters. Stops at the first failure, aborts the transaction and closes the
// session: either every filter is in place or none. The session's handle on success. An engine
// that cannot be opened because the system does not support it gives NotSupported.
base::Result<HANDLE> Apply(const Api& api, const std::vector<Filter>& filters);

}  // namespace platform::wfp
