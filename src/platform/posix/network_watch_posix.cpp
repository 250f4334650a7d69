// Network changes on Linux, from a netlink socket subscribed to links, addresses and routes.
//
// The listener keeps what it last saw (links, usable addresses, the main table's default routes)
// and reports only differences, so a notification that repeats a known fact (an address whose
// lifetime was renewed) reports nothing. Routes are never taken from notifications alone: the
// kernel drops IPv4 routes without a word when their link goes down, and a replace does not say
// what it replaced. Whenever a notification touches routes, or a link goes down or an address goes
// away, the listener reads the default routes again and reports how they differ.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/task_group.h"
#include "platform/network_watch.h"

namespace platform {

namespace {

// IFF_LOWER_UP of <linux/if.h>, which cannot be included beside <net/if.h>: the link has a carrier.
constexpr unsigned kLowerUp = 0x10000;
// Notifications of a busy machine must not overflow the socket before the listener reads them.
constexpr int kReceiveBuffer = 1 << 20;
// A dump that the kernel marks as interrupted (the table changed during it) is read again.
constexpr int kDumpAttempts = 5;
// Room for one read: the kernel hands out at most 32 KiB of a dump at a time, and a notification
// is far smaller.
constexpr size_t kReadBuffer = 32 * 1024;

std::string errText(int err) { return std::strerror(err); }

struct Link {
  std::string name;
  bool up = false;  // administratively up with a carrier
  bool loopback = false;
};

struct Hop {
  int index = 0;
  std::string gateway;
  bool linkDown = false;  // the kernel keeps the route but knows its link has no carrier
};

struct Route {
  std::vector<Hop> hops;
  bool unicast = false;  // not unreachable, blackhole or prohibit
};

// What the listener knows; every field belongs to whoever holds the record.
struct Known {
  std::map<int, Link> links;
  std::set<std::pair<int, std::string>> addresses;  // usable addresses by interface index
  std::map<std::string, Route> routes;              // the main table's default routes, by content
};

// Calls f(type, payload) for each attribute in [p, p + len).
template <typename F>
void forEachAttr(const char* p, size_t len, F&& f) {
  while (len >= sizeof(rtattr)) {
    const auto* a = reinterpret_cast<const rtattr*>(p);
    if (a->rta_len < sizeof(rtattr) || a->rta_len > len) return;
    f(a->rta_type & NLA_TYPE_MASK, std::string_view(p + RTA_LENGTH(0), a->rta_len - RTA_LENGTH(0)));
    const size_t step = RTA_ALIGN(a->rta_len);
    if (step >= len) return;
    p += step;
    len -= step;
  }
}

template <typename T>
const T* body(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(T))) return nullptr;
  return reinterpret_cast<const T*>(NLMSG_DATA(h));
}

template <typename T>
void forEachMsgAttr(const nlmsghdr* h, auto&& f) {
  const char* start = reinterpret_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(T));
  forEachAttr(start, h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(T))), f);
}

uint32_t u32(std::string_view v) {
  uint32_t x = 0;
  if (v.size() >= sizeof x) std::memcpy(&x, v.data(), sizeof x);
  return x;
}

std::string addressText(int family, std::string_view raw) {
  char text[INET6_ADDRSTRLEN] = {};
  if ((family == AF_INET && raw.size() == 4) || (family == AF_INET6 && raw.size() == 16))
    if (::inet_ntop(family, raw.data(), text, sizeof text) != nullptr) return text;
  return "";
}

std::optional<std::pair<int, Link>> parseLink(const nlmsghdr* h) {
  const auto* ifi = body<ifinfomsg>(h);
  if (ifi == nullptr) return std::nullopt;
  Link link;
  link.up = (ifi->ifi_flags & IFF_UP) != 0 && (ifi->ifi_flags & kLowerUp) != 0;
  link.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
  forEachMsgAttr<ifinfomsg>(h, [&](int type, std::string_view v) {
    if (type == IFLA_IFNAME) link.name = std::string(v.substr(0, v.find('\0')));
  });
  return std::pair{ifi->ifi_index, std::move(link)};
}

// An address that programs can use: global or site scope, its duplicate check done.
std::optional<std::pair<int, std::string>> parseAddress(const nlmsghdr* h) {
  const auto* ifa = body<ifaddrmsg>(h);
  if (ifa == nullptr || ifa->ifa_scope >= RT_SCOPE_LINK) return std::nullopt;
  uint32_t flags = ifa->ifa_flags;
  std::string address, local;
  forEachMsgAttr<ifaddrmsg>(h, [&](int type, std::string_view v) {
    if (type == IFA_FLAGS) flags = u32(v);
    if (type == IFA_ADDRESS) address = addressText(ifa->ifa_family, v);
    if (type == IFA_LOCAL) local = addressText(ifa->ifa_family, v);
  });
  if (h->nlmsg_type == RTM_NEWADDR && (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) return std::nullopt;
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is always one's own.
  std::string own = local.empty() ? address : local;
  if (own.empty()) return std::nullopt;
  return std::pair{static_cast<int>(ifa->ifa_index), std::move(own)};
}

// A default route of the main table, with a key that names its content.
std::optional<std::pair<std::string, Route>> parseDefaultRoute(const nlmsghdr* h) {
  const auto* rtm = body<rtmsg>(h);
  if (rtm == nullptr || rtm->rtm_dst_len != 0 || (rtm->rtm_flags & RTM_F_CLONED) != 0) return std::nullopt;
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return std::nullopt;
  uint32_t table = rtm->rtm_table;
  uint32_t priority = 0;
  Hop single;
  single.linkDown = (rtm->rtm_flags & RTNH_F_LINKDOWN) != 0;
  Route route;
  route.unicast = rtm->rtm_type == RTN_UNICAST;
  forEachMsgAttr<rtmsg>(h, [&](int type, std::string_view v) {
    if (type == RTA_TABLE) table = u32(v);
    if (type == RTA_PRIORITY) priority = u32(v);
    if (type == RTA_OIF) single.index = static_cast<int>(u32(v));
    if (type == RTA_GATEWAY) single.gateway = addressText(rtm->rtm_family, v);
    if (type == RTA_MULTIPATH) {
      const char* p = v.data();
      size_t left = v.size();
      while (left >= sizeof(rtnexthop)) {
        const auto* nh = reinterpret_cast<const rtnexthop*>(p);
        if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
        Hop hop{.index = nh->rtnh_ifindex, .linkDown = (nh->rtnh_flags & RTNH_F_LINKDOWN) != 0};
        forEachAttr(p + RTNH_LENGTH(0), nh->rtnh_len - RTNH_LENGTH(0), [&](int t, std::string_view a) {
          if (t == RTA_GATEWAY) hop.gateway = addressText(rtm->rtm_family, a);
        });
        route.hops.push_back(hop);
        const size_t step = RTNH_ALIGN(nh->rtnh_len);
        if (step >= left) break;
        p += step;
        left -= step;
      }
    }
  });
  if (table != RT_TABLE_MAIN) return std::nullopt;
  if (route.hops.empty()) route.hops.push_back(single);
  std::string key =
      std::to_string(rtm->rtm_family) + " " + std::to_string(rtm->rtm_type) + " " + std::to_string(priority);
  for (const Hop& hop : route.hops) key += " " + std::to_string(hop.index) + "/" + hop.gateway;
  return std::pair{std::move(key), std::move(route)};
}

// A netlink socket of NETLINK_ROUTE, closed with the object.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads a whole table: f runs for every message of the dump of request type (RTM_GETLINK, ...).
base::Result<void> dump(uint16_t type, const std::function<void(const nlmsghdr*)>& f) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    Socket s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd() < 0) return base::Fail("netlink socket: " + errText(errno));
    const timeval limit{.tv_sec = 5, .tv_usec = 0};  // the kernel answers at once; this only bounds a fault
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Each request carries the header its table expects, all zero: every family, every entry.
    struct {
      nlmsghdr h;
      union {
        ifinfomsg link;
        ifaddrmsg addr;
        rtmsg route;
      };
    } req = {};
    const size_t payload = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                           : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                 : sizeof(rtmsg);
    req.h.nlmsg_len = NLMSG_LENGTH(payload);
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    if (::sendto(s.fd(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return base::Fail("netlink request: " + errText(errno));

    // Left uninitialised, so that only the pages a read fills become resident.
    std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    bool done = false, interrupted = false;
    std::vector<std::vector<char>> messages;  // kept until the dump is known whole
    while (!done) {
      const ssize_t n = ::recv(s.fd(), buf.get(), kReadBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail("netlink dump: " + errText(errno));
      if (n == 0) return base::Fail("netlink dump: the socket closed");
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.get()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = body<nlmsgerr>(h);
          return base::Fail("netlink dump: " + errText(e != nullptr ? -e->error : EPROTO));
        }
        messages.emplace_back(reinterpret_cast<const char*>(h),
                              reinterpret_cast<const char*>(h) + h->nlmsg_len);
      }
    }
    if (interrupted) continue;
    for (const auto& m : messages) f(reinterpret_cast<const nlmsghdr*>(m.data()));
    return {};
  }
  return base::Fail("netlink dump: the table kept changing while it was read");
}

base::Result<std::map<int, Link>> readLinks() {
  std::map<int, Link> links;
  auto read = dump(RTM_GETLINK, [&](const nlmsghdr* h) {
    if (auto l = parseLink(h)) links[l->first] = std::move(l->second);
  });
  if (!read) return std::unexpected(read.error());
  return links;
}

base::Result<std::map<std::string, Route>> readDefaultRoutes() {
  std::map<std::string, Route> routes;
  auto read = dump(RTM_GETROUTE, [&](const nlmsghdr* h) {
    if (auto r = parseDefaultRoute(h)) routes[r->first] = std::move(r->second);
  });
  if (!read) return std::unexpected(read.error());
  return routes;
}

base::Result<std::set<std::pair<int, std::string>>> readAddresses() {
  std::set<std::pair<int, std::string>> addresses;
  auto read = dump(RTM_GETADDR, [&](const nlmsghdr* h) {
    if (auto a = parseAddress(h)) addresses.insert(std::move(*a));
  });
  if (!read) return std::unexpected(read.error());
  return addresses;
}

// Keeps the record and turns what the kernel says into changes worth reporting.
class Tracker {
 public:
  Tracker(std::string tunnel, Known known) : tunnel_(std::move(tunnel)), known_(std::move(known)) {}

  // One notification; asks for the routes to be read again when they may have changed.
  void Notified(const nlmsghdr* h, std::vector<NetworkChange>& out) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        if (auto l = parseLink(h)) link(l->first, h->nlmsg_type == RTM_NEWLINK ? &l->second : nullptr, out);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        if (auto a = parseAddress(h)) address(*a, h->nlmsg_type == RTM_NEWADDR, out);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        if (parseDefaultRoute(h)) routesStale_ = true;
        break;
    }
  }

  bool RoutesStale() const { return routesStale_; }

  // The routes as read again, compared with the record.
  void Routes(std::map<std::string, Route> now, std::vector<NetworkChange>& out) {
    routesStale_ = false;
    for (const auto& [key, route] : known_.routes)
      if (!now.contains(key)) routeChange(route, false, out);
    for (const auto& [key, route] : now)
      if (!known_.routes.contains(key)) routeChange(route, true, out);
    known_.routes = std::move(now);
  }

  // Everything read again after notifications were lost, compared with the record.
  void Everything(Known now, std::vector<NetworkChange>& out) {
    for (const auto& [index, l] : known_.links)
      if (!now.links.contains(index)) link(index, nullptr, out);
    for (const auto& [index, l] : now.links) link(index, &l, out);
    for (const auto& a : std::set(known_.addresses))
      if (!now.addresses.contains(a)) address(a, false, out);
    for (const auto& a : now.addresses) address(a, true, out);
    Routes(std::move(now.routes), out);
  }

 private:
  void link(int index, const Link* now, std::vector<NetworkChange>& out) {
    auto it = known_.links.find(index);
    const bool wasUp = it != known_.links.end() && it->second.up;
    const std::string name = now != nullptr ? now->name : it != known_.links.end() ? it->second.name : "";
    const bool loopback = now != nullptr ? now->loopback : it != known_.links.end() && it->second.loopback;
    const bool isUp = now != nullptr && now->up;
    if (now != nullptr)
      known_.links[index] = *now;
    else if (it != known_.links.end())
      known_.links.erase(it);
    if (wasUp == isUp) return;
    // IPv4 routes through a link that went down are gone without a notification of their own.
    if (!isUp) routesStale_ = true;
    if (loopback || name == tunnel_) return;
    out.push_back({.What = NetworkChange::Kind::Link, .Interface = name, .Added = isUp});
  }

  void address(const std::pair<int, std::string>& a, bool added, std::vector<NetworkChange>& out) {
    if (added ? !known_.addresses.insert(a).second : known_.addresses.erase(a) == 0) return;
    if (!added) routesStale_ = true;
    const auto it = known_.links.find(a.first);
    if (it != known_.links.end() && it->second.loopback) return;
    const std::string name = nameOf(a.first);
    if (name == tunnel_) return;
    out.push_back(
        {.What = NetworkChange::Kind::Address, .Interface = name, .Added = added, .Detail = a.second});
  }

  void routeChange(const Route& route, bool added, std::vector<NetworkChange>& out) {
    // A route belongs to the tunnel only when every one of its next hops goes into it.
    for (const Hop& hop : route.hops) {
      const std::string name = nameOf(hop.index);
      if (hop.index != 0 && name == tunnel_) continue;
      out.push_back({.What = NetworkChange::Kind::DefaultRoute,
                     .Interface = name,
                     .Added = added,
                     .Detail = hop.gateway});
      return;
    }
  }

  std::string nameOf(int index) const {
    if (index == 0) return "";
    const auto it = known_.links.find(index);
    if (it != known_.links.end()) return it->second.name;
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(static_cast<unsigned>(index), name) != nullptr ? name : "";
  }

  const std::string tunnel_;
  Known known_;
  bool routesStale_ = false;
};

base::Result<Known> readEverything() {
  Known k;
  k.links = TRY(readLinks());
  k.addresses = TRY(readAddresses());
  k.routes = TRY(readDefaultRoutes());
  return k;
}

class NetlinkWatch final : public NetworkWatch {
 public:
  struct Shared {
    int nl = -1;
    int stop = -1;
    std::function<void(const NetworkChange&)> onChange;
    std::optional<Tracker> tracker;
    ~Shared() {
      if (nl >= 0) ::close(nl);
      if (stop >= 0) ::close(stop);
    }
  };

  explicit NetlinkWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Result<void> Start() {
    if (!tasks_.Go([s = shared_] { loop(*s); }))
      return base::Fail("network watch: no thread for the listener");
    return {};
  }

  ~NetlinkWatch() override {
    const uint64_t one = 1;
    while (::write(shared_->stop, &one, sizeof one) < 0 && errno == EINTR) {
    }
    while (!tasks_.Wait(std::chrono::seconds(1))) {
    }
  }

 private:
  static void deliver(Shared& s, const std::vector<NetworkChange>& changes) {
    for (const NetworkChange& c : changes) {
      try {
        s.onChange(c);
      } catch (...) {
        // The handler's failure is its own; the listener goes on.
      }
    }
  }

  static void loop(Shared& s) {
    std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    while (true) {
      pollfd p[2] = {{s.nl, POLLIN, 0}, {s.stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      std::vector<NetworkChange> changes;
      bool lost = false;
      // Everything queued is read before the routes are looked at, once for the whole batch.
      while (true) {
        const ssize_t n = ::recv(s.nl, buf.get(), kReadBuffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
          lost = true;
          continue;
        }
        if (n <= 0) break;
        size_t len = static_cast<size_t>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.get()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
          s.tracker->Notified(h, changes);
      }
      if (lost) {
        if (auto now = readEverything())
          s.tracker->Everything(std::move(*now), changes);
        else
          changes.push_back({.What = NetworkChange::Kind::Lost});
      } else if (s.tracker->RoutesStale()) {
        if (auto now = readDefaultRoutes())
          s.tracker->Routes(std::move(*now), changes);
        else
          changes.push_back({.What = NetworkChange::Kind::Lost});
      }
      deliver(s, changes);
    }
  }

  std::shared_ptr<Shared> shared_;
  base::TaskGroup tasks_;
};

}  // namespace

base::Result<std::unique_ptr<NetworkWatch>> WatchNetwork(const std::string& tunnelInterface,
                                                         std::function<void(const NetworkChange&)> onChange) {
  auto shared = std::make_shared<NetlinkWatch::Shared>();
  shared->onChange = std::move(onChange);
  shared->nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (shared->nl < 0) return base::Fail("network watch: netlink socket: " + errText(errno));
  const int size = kReceiveBuffer;
  if (::setsockopt(shared->nl, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(shared->nl, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl local = {.nl_family = AF_NETLINK};
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(shared->nl, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return base::Fail("network watch: netlink bind: " + errText(errno));
  shared->stop = ::eventfd(0, EFD_CLOEXEC);
  if (shared->stop < 0) return base::Fail("network watch: eventfd: " + errText(errno));
  // Read after subscribing, so a change in between is seen twice rather than missed; the record
  // turns the second sight into nothing.
  auto known = readEverything();
  if (!known) return base::Fail("network watch: " + known.error().Message());
  shared->tracker.emplace(tunnelInterface, std::move(*known));
  auto watch = std::make_unique<NetlinkWatch>(shared);
  if (auto started = watch->Start(); !started) return std::unexpected(started.error());
  return watch;
}

base::Result<bool> TunnelRoutesUp(const std::string& adapter) {
  const unsigned index = ::if_nametoindex(adapter.c_str());
  if (index == 0) return false;
  bool found = false;
  // Every table but the local one: the core puts its routes in a table of its own.
  auto read = dump(RTM_GETROUTE, [&](const nlmsghdr* h) {
    const auto* rtm = body<rtmsg>(h);
    if (rtm == nullptr || rtm->rtm_type != RTN_UNICAST || rtm->rtm_dst_len > 1) return;
    if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return;
    uint32_t table = rtm->rtm_table;
    unsigned oif = 0;
    forEachMsgAttr<rtmsg>(h, [&](int type, std::string_view v) {
      if (type == RTA_TABLE) table = u32(v);
      if (type == RTA_OIF) oif = u32(v);
    });
    if (table != RT_TABLE_LOCAL && oif == index) found = true;
  });
  if (!read) return std::unexpected(read.error());
  return found;
}

bool HasUsableUplink(const std::string& tunnelInterface) {
  auto links = readLinks();
  auto routes = readDefaultRoutes();
  if (!links || !routes) return true;
  for (const auto& [key, route] : *routes) {
    if (!route.unicast) continue;
    for (const Hop& hop : route.hops) {
      const auto it = links->find(hop.index);
      if (it == links->end() || !it->second.up || it->second.loopback || hop.linkDown) continue;
      if (it->second.name != tunnelInterface) return true;
    }
  }
  return false;
}

base::Result<Uplink> PhysicalUplink(const std::string& tunnelInterface) {
  const auto links = TRY(readLinks());
  const auto routes = TRY(readDefaultRoutes());
  // Keys read "family type priority hops…": IPv4 first, then the lowest priority (metric).
  std::optional<std::pair<std::pair<bool, long>, Uplink>> best;
  for (const auto& [key, route] : routes) {
    if (!route.unicast) continue;
    const size_t a = key.find(' '), b = key.find(' ', a + 1), c = key.find(' ', b + 1);
    const std::pair<bool, long> rank{key.substr(0, a) != std::to_string(AF_INET),
                                     std::strtol(key.substr(b + 1, c - b - 1).c_str(), nullptr, 10)};
    for (const Hop& hop : route.hops) {
      const auto it = links.find(hop.index);
      if (it == links.end() || !it->second.up || it->second.loopback || hop.linkDown) continue;
      if (it->second.name == tunnelInterface) continue;
      if (!best || rank < best->first) best = {rank, Uplink{it->second.name, static_cast<uint32_t>(hop.index)}};
    }
  }
  if (!best) return base::Fail(base::ErrorKind::NotFound, "no uplink");
  return best->second;
}

base::Result<void> BindToUplink(intptr_t socket, const Uplink& uplink) {
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTODEVICE, uplink.Name.c_str(),
                   static_cast<socklen_t>(uplink.Name.size())) != 0) {
    return base::Fail("bind to " + uplink.Name + ": " + errText(errno));
  }
  return {};
}

std::vector<std::string> UplinkResolvers(const Uplink&) {
  // Linux keeps no name servers per interface outside systemd-resolved, and where the system's
  // file names only its stub, resolved's own list of the links' servers stands in. Neither
  // names the tunnel's: the adapter's DNS address is left out.
  for (const char* path : {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"}) {
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto servers = NameServersOf(*text);
    if (!servers.empty()) return servers;
  }
  return {};
}

}  // namespace platform
