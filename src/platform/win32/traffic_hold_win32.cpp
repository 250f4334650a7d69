// The hold on Windows: filters of the client's own in the Windows Filtering Platform (wfp.h), in a
// dynamic session, so that they go with the session's handle: when the hold ends, and when the
// client's process ends however it ends. Nothing of a hold can outlive its client, so there is
// never a stale one to find.
//
// The core is named by the path the client launches it from, the program beside the client's own
// executable. Programs on the bypass list are held too: WFP knows programs by full path and the
// list holds base names, and a hold lasts the few seconds of a restart.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "platform/env.h"
#include "platform/traffic_hold.h"
#include "platform/win32/wfp.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

class WfpHold final : public TrafficHold {
 public:
  WfpHold(const wfp::Api& api, HANDLE engine) : api_(api), engine_(engine) {}
  ~WfpHold() override { api_.EngineClose(engine_); }

 private:
  const wfp::Api& api_;
  HANDLE engine_;
};

std::wstring corePath() {
  std::wstring exe = W(ExecutablePath());
  const size_t slash = exe.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) + L"sing-box.exe";
}

std::optional<uint64_t> adapterLuid(const std::string& adapter) {
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(W(adapter).c_str(), &luid) != NO_ERROR) return std::nullopt;
  return luid.Value;
}

}  // namespace

base::Result<std::unique_ptr<TrafficHold>> HoldTraffic(const std::string& adapter) {
  auto api = wfp::SystemApi();
  if (!api) return std::unexpected(api.error());
  auto engine = wfp::Apply(**api, wfp::HoldFilters(corePath(), adapterLuid(adapter)));
  if (!engine) return std::unexpected(engine.error());
  return std::unique_ptr<TrafficHold>(std::make_unique<WfpHold>(**api, *engine));
}

void EndStaleTrafficHolds() {}

}  // namespace platform
