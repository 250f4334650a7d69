#include "app/options.h"

namespace app {

namespace {

bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string UsageText() {
  return "Usage of halvarn-vpn:\n"
         "  -connect\n"
         "    \tconnect on start\n"
         "  -import string\n"
         "    \timport a profile (vless:// link or JSON file) and exit\n";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = "bad flag syntax: " + s;
      return ParseOutcome::Malformed;
    }
    std::string value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "connect") {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        error = "invalid boolean value \"" + value + "\" for -connect";
        return ParseOutcome::Malformed;
      }
      out.Connect = on;
    } else if (name == "import") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          error = "flag needs an argument: -import";
          return ParseOutcome::Malformed;
        }
        value = args[++i];
      }
      out.Import = value;
    } else if (name == "help" || name == "h") {
      return ParseOutcome::Help;
    } else {
      error = "flag provided but not defined: -" + name;
      return ParseOutcome::Malformed;
    }
  }
  return ParseOutcome::Ok;
}

}  // namespace app
