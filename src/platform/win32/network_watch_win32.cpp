// Network changes on Windows, from the IP helper's notifications of routes, IP interfaces and
// unicast addresses.
//
// The system calls back on threads of its own pool, several at once; each callback only copies
// its row into a queue, and one task of the watch filters and delivers them in order.
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "base/task_group.h"
#include "platform/win32/network_changes.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace network_win32 {

namespace {

bool loopback(const NET_LUID& luid) { return luid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK; }

bool linkLocal(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a.Ipv4.sin_addr);
    return b[0] == 169 && b[1] == 254;
  }
  if (a.si_family == AF_INET6) {
    const unsigned char* b = a.Ipv6.sin6_addr.s6_addr;
    // Only the top two bits of the second byte belong to the prefix: fe80 and febf both match,
    // while fec0 gives 0xc0 after the mask and does not.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  }
  return false;
}

}  // namespace

std::string AddressText(const SOCKADDR_INET& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET)
    ::inet_ntop(AF_INET, &a.Ipv4.sin_addr, text, sizeof text);
  else if (a.si_family == AF_INET6)
    ::inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, text, sizeof text);
  return text;
}

Lookups SystemLookups() {
  return {
      .AliasOf = [](const NET_LUID& luid) -> std::string {
        wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
        if (ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return "";
        return U8(alias);
      },
      // The table rather than GetIpInterfaceEntry, which Wine 8 lacks: the shipped program must
      // load there too. Changes are rare, so reading the table for one is cheap enough.
      .ConnectedOf = [](const NET_LUID& luid, ADDRESS_FAMILY family) -> std::optional<bool> {
        MIB_IPINTERFACE_TABLE* table = nullptr;
        if (GetIpInterfaceTable(family, &table) != NO_ERROR || table == nullptr) return std::nullopt;
        // Stays empty when no row of this family carries the LUID, which tells "no such IP
        // interface" apart from "present but not connected".
        std::optional<bool> connected;
        for (ULONG i = 0; i < table->NumEntries; ++i)
          if (table->Table[i].InterfaceLuid.Value == luid.Value)
            connected = table->Table[i].Connected != FALSE;
        FreeMibTable(table);
        return connected;
      },
  };
}

// Each successful lookup overwrites the remembered alias, so a renamed interface is reported under
// its new name. The remembered one serves only when the system gives none, and the result is empty
// if neither knows it.
std::string ChangeFilter::name(const NET_LUID& luid) {
  std::string alias = os_.AliasOf(luid);
  if (!alias.empty()) {
    names_[luid.Value] = alias;
    return alias;
  }
  const auto it = names_.find(luid.Value);
  return it != names_.end() ? it->second : "";
}

bool ChangeFilter::connected(uint64_t luid) const {
  for (const auto& [key, on] : connected_)
    if (key.first == luid && on) return true;
  return false;
}

void ChangeFilter::Seed(const NET_LUID& luid, ADDRESS_FAMILY family, bool connected) {
  connected_[{luid.Value, family}] = connected;
  // Called only to remember the alias, so that an interface removed later can still be named and
  // compared with the tunnel.
  name(luid);
}

std::optional<NetworkChange> ChangeFilter::Route(const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification || row.DestinationPrefix.PrefixLength != 0) return std::nullopt;
  if (loopback(row.InterfaceLuid)) return std::nullopt;
  const std::string alias = name(row.InterfaceLuid);
  if (alias == tunnel_) return std::nullopt;
  // Anything but a deletion counts as added, so a changed parameter of an existing default route,
  // such as its metric, is reported with Added true as well.
  return NetworkChange{.What = NetworkChange::Kind::DefaultRoute,
                       .Interface = alias,
                       .Added = type != MibDeleteInstance,
                       .Detail = AddressText(row.NextHop)};
}

// An interface counts as up while one of its families is connected; the notification carries only
// keys, so the state is asked of the system.
std::optional<NetworkChange> ChangeFilter::Interface(const MIB_IPINTERFACE_ROW& row,
                                                     MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification || loopback(row.InterfaceLuid)) return std::nullopt;
  const uint64_t luid = row.InterfaceLuid.Value;
  // Must be read before the map is updated below. Example: with IPv4 and IPv6 both connected,
  // losing IPv4 gives before true and after true, so nothing is reported; losing IPv6 next gives
  // true and false, reported as a link with Added false.
  const bool before = connected(luid);
  const std::string alias = name(row.InterfaceLuid);
  std::optional<bool> now;
  // A deletion asks nothing and leaves the state empty, so it takes the same erase path as an
  // interface the system no longer lists in this family.
  if (type != MibDeleteInstance) now = os_.ConnectedOf(row.InterfaceLuid, row.Family);
  if (now)
    connected_[{luid, row.Family}] = *now;
  else
    connected_.erase({luid, row.Family});
  const bool after = connected(luid);
  // The tunnel is left out only here, after its state has been recorded like that of any other
  // interface.
  if (before == after || alias == tunnel_) return std::nullopt;
  return NetworkChange{.What = NetworkChange::Kind::Link, .Interface = alias, .Added = after};
}

// Parameter notifications (lifetimes renewed, the duplicate check done) change nothing a
// connection depends on; link-local addresses carry no traffic of the tunnel.
std::optional<NetworkChange> ChangeFilter::Address(const MIB_UNICASTIPADDRESS_ROW& row,
                                                   MIB_NOTIFICATION_TYPE type) {
  if (type != MibAddInstance && type != MibDeleteInstance) return std::nullopt;
  if (loopback(row.InterfaceLuid) || linkLocal(row.Address)) return std::nullopt;
  const std::string alias = name(row.InterfaceLuid);
  if (alias == tunnel_) return std::nullopt;
  return NetworkChange{.What = NetworkChange::Kind::Address,
                       .Interface = alias,
                       .Added = type == MibAddInstance,
                       .Detail = AddressText(row.Address)};
}

bool RoutesIntoAdapter(const MIB_IPFORWARD_ROW2* rows, size_t count, const std::string& adapter,
                       const std::function<std::string(const NET_LUID&)>& aliasOf) {
  bool whole = false, low = false, high = false;
  for (size_t i = 0; i < count; ++i) {
    const IP_ADDRESS_PREFIX& p = rows[i].DestinationPrefix;
    if (p.Prefix.si_family != AF_INET || p.PrefixLength > 1) continue;
    if (aliasOf(rows[i].InterfaceLuid) != adapter) continue;
    const auto first = reinterpret_cast<const unsigned char*>(&p.Prefix.Ipv4.sin_addr)[0];
    if (p.PrefixLength == 0)
      whole = true;
    else if (first == 0)
      low = true;
    else if (first == 128)
      high = true;
  }
  return whole || (low && high);
}

}  // namespace network_win32

namespace {

using namespace network_win32;

using Notification = std::variant<MIB_IPFORWARD_ROW2, MIB_IPINTERFACE_ROW, MIB_UNICASTIPADDRESS_ROW>;

// The rows the system hands over, waiting for the delivery task.
struct Queue {
  // Guards items and closed, which the system's callback threads and the delivery task both touch.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Notification, MIB_NOTIFICATION_TYPE>> items;
  bool closed = false;

  void Push(Notification n, MIB_NOTIFICATION_TYPE type) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      items.emplace_back(std::move(n), type);
    }
    // Notified after the lock is released, so the woken task does not at once block on the mutex.
    cv.notify_one();
  }
};

// Start seeds the filter, starts the delivery task and then registers the callbacks; the
// destructor cancels them first and stops the task afterwards. Rows travel from a callback through
// the queue and the filter to onChange, which runs on the delivery task.
class Win32NetworkWatch final : public NetworkWatch {
 public:
  // Owned jointly by the watch and the delivery task. The callbacks hold only a raw pointer to the
  // queue, which stays valid because the destructor cancels them while shared_ is still alive.
  struct Shared {
    Queue queue;
    ChangeFilter filter;
    std::function<void(const NetworkChange&)> onChange;
    Shared(std::string tunnel, std::function<void(const NetworkChange&)> f)
        : filter(std::move(tunnel), SystemLookups()), onChange(std::move(f)) {}
  };

  explicit Win32NetworkWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Result<void> Start() {
    MIB_IPINTERFACE_TABLE* table = nullptr;
    // Seeding has to finish before the task starts, as the filter has no lock of its own. Without
    // it, the first notification about an interface already connected would look like a link
    // coming up.
    if (GetIpInterfaceTable(AF_UNSPEC, &table) == NO_ERROR && table != nullptr) {
      for (ULONG i = 0; i < table->NumEntries; ++i)
        shared_->filter.Seed(table->Table[i].InterfaceLuid, table->Table[i].Family,
                             table->Table[i].Connected);
      FreeMibTable(table);
    }
    if (!tasks_.Go([s = shared_] { deliver(*s); }))
      return base::Fail("network watch: no thread for the listener");
    Queue* q = &shared_->queue;
    // FALSE asks for no initial notification. Each registration is tried only if the one before
    // succeeded; after a failure the remaining handles stay null and the destructor cancels just
    // those that were made.
    DWORD r = NotifyRouteChange2(AF_UNSPEC, onRoute, q, FALSE, &route_);
    if (r == NO_ERROR) r = NotifyIpInterfaceChange(AF_UNSPEC, onInterface, q, FALSE, &interface_);
    if (r == NO_ERROR) r = NotifyUnicastIpAddressChange(AF_UNSPEC, onAddress, q, FALSE, &address_);
    if (r != NO_ERROR)
      return base::Fail("network watch: the system refused a notification: error " + std::to_string(r));
    return {};
  }

  // Cancelling waits for callbacks under way, so nothing is queued after the queue closes.
  ~Win32NetworkWatch() override {
    // Done without holding the queue's mutex: a callback under way may need it in Push, and
    // cancelling while holding it would deadlock.
    for (HANDLE h : {route_, interface_, address_})
      if (h != nullptr) CancelMibChangeNotify2(h);
    {
      // The flag changes under the mutex so that the task cannot miss the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lock(shared_->queue.mu);
      shared_->queue.closed = true;
    }
    shared_->queue.cv.notify_all();
    while (!tasks_.Wait(std::chrono::seconds(1))) {
    }
  }

 private:
  static void WINAPI onRoute(void* q, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
    // The row belongs to the system and is valid only during the call, so Push receives a copy.
    if (row != nullptr) static_cast<Queue*>(q)->Push(*row, type);
  }
  static void WINAPI onInterface(void* q, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
    if (row != nullptr) static_cast<Queue*>(q)->Push(*row, type);
  }
  static void WINAPI onAddress(void* q, MIB_UNICASTIPADDRESS_ROW* row, MIB_NOTIFICATION_TYPE type) {
    if (row != nullptr) static_cast<Queue*>(q)->Push(*row, type);
  }

  static void deliver(Shared& s) {
    while (true) {
      std::pair<Notification, MIB_NOTIFICATION_TYPE> item;
      {
        // The lock covers only the taking of one item, so callbacks can go on queueing while the
        // filter asks the system or the handler runs.
        std::unique_lock lock(s.queue.mu);
        s.queue.cv.wait(lock, [&] { return s.queue.closed || !s.queue.items.empty(); });
        // Tested before the items: rows still waiting when the watch closes are dropped, not
        // delivered.
        if (s.queue.closed) return;
        item = std::move(s.queue.items.front());
        s.queue.items.pop_front();
      }
      // The row type held by the variant selects the filter method.
      const auto change = std::visit(
          [&](const auto& row) -> std::optional<NetworkChange> {
            using Row = std::decay_t<decltype(row)>;
            if constexpr (std::is_same_v<Row, MIB_IPFORWARD_ROW2>) return s.filter.Route(row, item.second);
            if constexpr (std::is_same_v<Row, MIB_IPINTERFACE_ROW>)
              return s.filter.Interface(row, item.second);
            if constexpr (std::is_same_v<Row, MIB_UNICASTIPADDRESS_ROW>)
              return s.filter.Address(row, item.second);
          },
          item.first);
      if (!change) continue;
      try {
        s.onChange(*change);
      } catch (...) {
        // The handler's failure is its own; the listener goes on.
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  base::TaskGroup tasks_;
  HANDLE route_ = nullptr, interface_ = nullptr, address_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<NetworkWatch>> WatchNetwork(const std::string& tunnelInterface,
                                                         std::function<void(const NetworkChange&)> onChange) {
  auto watch = std::make_unique<Win32NetworkWatch>(
      std::make_shared<Win32NetworkWatch::Shared>(tunnelInterface, std::move(onChange)));
  // On failure the watch is destroyed on return, and its destructor undoes whatever registrations
  // were made and ends the task.
  if (auto started = watch->Start(); !started) return std::unexpected(started.error());
  return watch;
}

namespace {

// How long one question waits for a route change before it answers "not yet"; the caller asks
// again until its own bound.
constexpr DWORD kRouteChangeWait = 250;

void WINAPI routeChanged(void* event, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
  SetEvent(static_cast<HANDLE>(event));
}

base::Result<bool> routesNow(const std::string& adapter) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  const DWORD r = GetIpForwardTable2(AF_INET, &table);
  if (r != NO_ERROR || table == nullptr)
    return base::Fail(base::ErrorKind::NotSupported,
                      "tunnel routes: the route table: error " + std::to_string(r));
  const bool up = RoutesIntoAdapter(table->Table, table->NumEntries, adapter, SystemLookups().AliasOf);
  FreeMibTable(table);
  return up;
}

}  // namespace

// The table, and when the routes are not there yet, one wait for the system to say a route
// changed (registered before the table is read, so a route added in between is not missed).
base::Result<bool> TunnelRoutesUp(const std::string& adapter) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE notify = nullptr;
  if (event != nullptr && NotifyRouteChange2(AF_INET, routeChanged, event, FALSE, &notify) != NO_ERROR)
    notify = nullptr;
  auto up = routesNow(adapter);
  if (up && !*up && notify != nullptr && WaitForSingleObject(event, kRouteChangeWait) == WAIT_OBJECT_0)
    up = routesNow(adapter);
  // Cancelling waits for a callback under way, so the event outlives every use of it.
  if (notify != nullptr) CancelMibChangeNotify2(notify);
  if (event != nullptr) CloseHandle(event);
  return up;
}

// Looks for one default route, of either family, that avoids loopback and the tunnel and leads
// over a working link.
bool HasUsableUplink(const std::string& tunnelInterface) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  // An unreadable table is answered with true, so a failed query is not taken for being offline.
  if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR || table == nullptr) return true;
  const Lookups os = SystemLookups();
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || row.InterfaceLuid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK)
      continue;
    if (os.AliasOf(row.InterfaceLuid) == tunnelInterface) continue;
    MIB_IF_ROW2 link{};
    link.InterfaceLuid = row.InterfaceLuid;
    if (GetIfEntry2(&link) != NO_ERROR) continue;
    // Only a definite "disconnected" rules a link out; an adapter that reports its media state as
    // unknown still counts when it is operationally up.
    found = link.OperStatus == IfOperStatusUp && link.MediaConnectState != MediaConnectStateDisconnected;
  }
  FreeMibTable(table);
  return found;
}

}  // namespace platform
