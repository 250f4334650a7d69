// The hold as routing rules, set over rtnetlink so that no tool needs to be installed.
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/guardian.h"
#include "platform/traffic_hold.h"

namespace platform {
namespace {

// Just ahead of the core's own rules (they start at 9000), so that nothing the core's routing
// would send around the tunnel is looked up while the hold lasts. Local and loopback addresses
// are found by the local table's rule at 0, before these, so the core's API stays reachable.
constexpr uint32_t kPassPriority = 8998;
constexpr uint32_t kHoldPriority = 8999;
// Marks the rules as this client's: a stale hold is removed by this mark and nothing else.
constexpr uint8_t kHoldProtocol = 249;

// One rule of the hold. The pass rule lets lookups for the adapter itself through to the main
// table: the new core checks its adapter's routes against the routing rules as it adds them, and
// would fail to start behind an unreachable rule that applied to them too.
struct Rule {
  uint32_t priority;
  uint8_t action;
  bool passAdapter;
};
constexpr Rule kRules[] = {{kPassPriority, FR_ACT_TO_TBL, true}, {kHoldPriority, FR_ACT_UNREACHABLE, false}};

struct Request {
  nlmsghdr head;
  fib_rule_hdr rule;
  char attrs[128];
};

void addAttr(Request& r, uint16_t type, const void* data, uint16_t size) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.head.nlmsg_len));
  a->rta_type = type;
  a->rta_len = RTA_LENGTH(size);
  std::memcpy(RTA_DATA(a), data, size);
  r.head.nlmsg_len = NLMSG_ALIGN(r.head.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

// Sends one rule request and returns the kernel's answer: 0, or the errno it gave. A removal
// names the priority, the action and the mark, so that it can match no rule but ours.
int ruleRequest(uint16_t type, uint8_t family, const Rule& rule, const std::string& adapter) {
  if (adapter.size() >= 16) return ENAMETOOLONG;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  Request r{};
  r.head.nlmsg_len = NLMSG_LENGTH(sizeof(fib_rule_hdr));
  r.head.nlmsg_type = type;
  r.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  r.head.nlmsg_seq = 1;
  r.rule.family = family;
  r.rule.action = rule.action;
  addAttr(r, FRA_PRIORITY, &rule.priority, sizeof(rule.priority));
  addAttr(r, FRA_PROTOCOL, &kHoldProtocol, sizeof(kHoldProtocol));
  if (rule.passAdapter) {
    r.rule.table = RT_TABLE_MAIN;
    if (type == RTM_NEWRULE) addAttr(r, FRA_OIFNAME, adapter.c_str(), static_cast<uint16_t>(adapter.size() + 1));
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = EIO;
  if (::sendto(fd, &r, r.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) >= 0) {
    char reply[512];
    const ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
      result = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    }
  } else {
    result = errno;
  }
  ::close(fd);
  return result;
}

// Removes every rule of the hold, in both families; a repeated hold may have left more than one.
void endAll() {
  for (uint8_t family : {AF_INET, AF_INET6}) {
    for (const Rule& rule : kRules) {
      for (int i = 0; i < 16 && ruleRequest(RTM_DELRULE, family, rule, "") == 0; ++i) {
      }
    }
  }
}

// Told to the guardian on both sides, so that it ends the rules at the client's end only while
// this hold is taken and not yet ended.
class RuleHold final : public TrafficHold {
 public:
  RuleHold() { GuardianHoldTaken(); }
  ~RuleHold() override {
    endAll();
    GuardianHoldEnded();
  }
};

}  // namespace

base::Result<std::unique_ptr<TrafficHold>> HoldTraffic(const std::string& adapter) {
  // Made before the first rule goes in: the guardian then knows of the hold, and whatever part was
  // set is ended should a step fail.
  auto hold = std::make_unique<RuleHold>();
  for (uint8_t family : {AF_INET, AF_INET6}) {
    for (const Rule& rule : kRules) {
      const int err = ruleRequest(RTM_NEWRULE, family, rule, adapter);
      // Without IPv6 in the kernel there is nothing of that family to hold.
      if (err == EAFNOSUPPORT && family == AF_INET6) break;
      if (err != 0 && err != EEXIST) {
        return base::Fail("hold traffic during the restart: " + std::string(std::strerror(err)));
      }
    }
  }
  return hold;
}

void EndStaleTrafficHolds() { endAll(); }

}  // namespace platform
