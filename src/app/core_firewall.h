// The inbound firewall rule the core needs for its adapter's TCP listener.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

// The rule's name as the firewall console lists it; the installer's section uses the same one, so
// its uninstaller removes what either added.
inline constexpr const char* kCoreFirewallRule = "Tessevo core";

// What the client says, once, when it has added the rule itself.
inline constexpr const char* kCoreFirewallNotice =
    "已在 Windows 防火墙中允许核心程序 sing-box.exe 接收连接，隧道的 TCP 连接需要这条规则。";

// The adapter's mixed stack ends TCP at a listener the core opens on the adapter. Windows puts
// that network in the Public profile and, without a rule, blocks inbound connections to the core
// (for good, once a user dismisses its prompt): names then resolve while every TCP connection
// hangs. The arguments of netsh that allow inbound traffic to exactly that program on every
// profile, and that delete that rule again (by name and program, so no other rule goes).
std::vector<std::string> CoreFirewallAddArgs(const std::string& core);
std::vector<std::string> CoreFirewallDeleteArgs(const std::string& core);

// Runs netsh by its full path with the arguments and gives its exit status (-1 when it could not
// start).
using NetshRunner = std::function<int(const std::vector<std::string>& args)>;

// The system's netsh, hidden; empty where the system has none (Linux has no such firewall).
NetshRunner SystemNetsh();

// Makes sure the rule exists for a client the installer did not set up (a ZIP unpacked
// anywhere): the installer adds the rule itself and leaves its uninstaller beside the client. The
// data folder remembers for which core the rule was made, so it is added at the first start from
// each place and not again. True when it was added now (the caller says so, once); false when
// nothing was needed or there is no netsh; an error when netsh refused (tried again next start).
base::Result<bool> EnsureCoreFirewallRule(const std::string& installDir, const std::string& dataDir,
                                          const std::string& core, const NetshRunner& netsh);

}  // namespace app
