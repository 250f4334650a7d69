/*
 * Turns a profile file into a core configuration on standard output. One pass over the arguments
 * fills an options struct and a single profile path; then the file is read, parsed and generated
 * in turn, each step running only if the one before it succeeded. A bad command line returns 2
 * before the file is read. A failure in a later step puts its message on standard error and
 * returns 1, so standard output receives nothing but a finished configuration.
 */
#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "configgen/generate.h"
#include "configgen/profile.h"
#include "tool_commands.h"

namespace tool {

namespace {

const char* const generateUsage =
    "usage: halvarn-vpn-tool generate PROFILE_FILE [--rule-set-dir DIR]\n"
    "         [--cache-path FILE] [--report-port N] [--report-user U] [--report-pass P]\n"
    "         [--log-level L] [--interface-name NAME] [--no-tun] [--mixed-port N] [--mode M]\n"
    "         [--bypass NAME]... [--clash-port N] [--clash-secret S]\n";

// A malformed command line: the message, then the usage, and status 2.
int badUsage(const std::string& message) {
  WriteStderr("generate: " + message + "\n" + generateUsage);
  return 2;
}

// Checks the range on the 64-bit value before narrowing it, so 65536 is refused rather than cut
// down. Both ends, 0 and 65535, pass. On failure out keeps its old value.
bool parsePort(const std::string& text, int& out) {
  int64_t value = 0;
  if (!base::ParseInt64(text, value) || value < 0 || value > 65535) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int CmdGenerate(const Args& args) {
  configgen::Options options;
  std::string profilePath;
  bool havePath = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument counts as the profile path, not as an option. havePath
    // records that a path was given, since the path itself may be empty.
    if (arg.size() < 2 || arg[0] != '-') {
      if (havePath) return badUsage("more than one profile file: " + base::Quote(arg));
      profilePath = arg;
      havePath = true;
      continue;
    }
    // "--name value" and "--name=value" are both accepted; "-x" is no option of ours.
    std::string name = arg;
    std::string value;
    bool inlineValue = false;
    // Only the first "=" splits, so "--clash-secret=a=b" yields the value "a=b". "--mode=" yields
    // an empty value, which inlineValue still marks as given.
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (name == "--no-tun") {
      if (inlineValue) return badUsage("--no-tun takes no value");
      options.NoTUN = true;
      continue;
    }
    // Captures i by reference: taking the next argument also moves the loop past it. That argument
    // is taken as it stands, even if it starts with a dash.
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    // The chain below sets exactly one of these three or returns, which is why the last branch can
    // use list without a null test.
    std::string* text = nullptr;
    int* port = nullptr;
    std::vector<std::string>* list = nullptr;
    if (name == "--rule-set-dir")
      text = &options.RuleSetDir;
    else if (name == "--cache-path")
      text = &options.CachePath;
    else if (name == "--report-user")
      text = &options.ReportUser;
    else if (name == "--report-pass")
      text = &options.ReportPass;
    else if (name == "--log-level")
      text = &options.LogLevel;
    else if (name == "--interface-name")
      text = &options.InterfaceName;
    else if (name == "--mode")
      text = &options.Mode;
    else if (name == "--clash-secret")
      text = &options.ClashSecret;
    else if (name == "--report-port")
      port = &options.ReportPort;
    else if (name == "--mixed-port")
      port = &options.MixedPort;
    else if (name == "--clash-port")
      port = &options.ClashPort;
    else if (name == "--bypass")
      list = &options.BypassProcess;
    else
      return badUsage("unknown option " + base::Quote(name));

    if (!takeValue()) return badUsage(name + " needs a value");
    if (text != nullptr) {
      *text = value;
    } else if (port != nullptr) {
      if (!parsePort(value, *port)) {
        return badUsage(name + " needs a port number from 0 to 65535, not " + base::Quote(value));
      }
    } else {
      // Repeated --bypass options add up in order, whereas a repeated text or port option
      // overwrites the earlier value.
      list->push_back(value);
    }
  }
  if (!havePath) return badUsage("missing PROFILE_FILE");

  auto bytes = base::ReadFile(profilePath);
  if (!bytes) {
    WriteStderr(bytes.error().Message() + "\n");
    return 1;
  }
  auto profile = configgen::ParseAny(*bytes);
  if (!profile) {
    WriteStderr(profile.error().Message() + "\n");
    return 1;
  }
  auto config = configgen::Generate(*profile, options);
  if (!config) {
    WriteStderr(config.error().Message() + "\n");
    return 1;
  }
  WriteStdout(*config);
  return 0;
}

}  // namespace tool
