#include "app/core_firewall.h"

#include "base/files.h"
#include "platform/process.h"

namespace app {

namespace {

// What the installer leaves beside the client; its presence means the installer added the rule.
constexpr const char* kUninstaller = "Uninstall.exe";
// In the data folder: the core the rule was added for.
constexpr const char* kMarker = "firewall.txt";

}  // namespace

std::vector<std::string> CoreFirewallAddArgs(const std::string& core) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          std::string("name=") + kCoreFirewallRule,
          "dir=in",
          "action=allow",
          "program=" + core,
          "enable=yes",
          "profile=any"};
}

std::vector<std::string> CoreFirewallDeleteArgs(const std::string& core) {
  return {"advfirewall",    "firewall", "delete", "rule", std::string("name=") + kCoreFirewallRule,
          "program=" + core};
}

NetshRunner SystemNetsh() {
  const std::string netsh = platform::SystemProgram("netsh.exe");
  if (netsh.empty()) return nullptr;
  return [netsh](const std::vector<std::string>& args) { return platform::RunHidden(netsh, args); };
}

base::Result<bool> EnsureCoreFirewallRule(const std::string& installDir, const std::string& dataDir,
                                          const std::string& core, const NetshRunner& netsh) {
  if (!netsh || base::FileExists(base::JoinPath(installDir, kUninstaller))) return false;
  const std::string marker = base::JoinPath(dataDir, kMarker);
  if (auto done = base::ReadFile(marker); done && *done == core) return false;
  // A rule left from an earlier try or an earlier copy at this path goes first, so there is one.
  (void)netsh(CoreFirewallDeleteArgs(core));
  if (const int status = netsh(CoreFirewallAddArgs(core)); status != 0)
    return base::Fail("firewall rule for the core: netsh exited with " + std::to_string(status));
  if (auto wrote = base::WriteFileAtomic(marker, core); !wrote) return std::unexpected(wrote.error());
  return true;
}

}  // namespace app
