#include "configgen/profile.h"
#include "tool_commands.h"

namespace tool {

// Prints exactly the bytes an import would store as profile.json.
int CmdParse(const Args& args) {
  if (!args.empty()) {
    WriteStderr("usage: halvarn-vpn-tool parse < PROFILE_TEXT\n");
    return 2;
  }
  auto profile = configgen::ParseAny(ReadStdin());
  if (!profile) {
    WriteStderr(profile.error().Message() + "\n");
    return 1;
  }
  WriteStdout(configgen::EncodeProfile(*profile));
  return 0;
}

}  // namespace tool
