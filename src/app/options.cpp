/*
 * Turns the arguments after the program name into a CommandLine in one left-to-right pass.
 * ParseCommandLine splits each option into name and value, then hands the value to a small parser
 * that checks it and writes the field only when it is good. The first bad option stops the pass
 * with a one-line reason, while fields set by earlier options keep their values, so out counts
 * only on Ok. A repeated option overwrites the earlier one.
 */
#include "app/options.h"

#include <cstdint>

#include "base/strings.h"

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

bool parsePort(const std::string& s, int& out) {
  int64_t v = 0;
  // The sign test matters for "+443", whose number would otherwise be in range.
  if (!base::ParseInt64(s, v) || v < 1 || v > 65535 || s[0] == '+' || s[0] == '-') return false;
  out = static_cast<int>(v);
  return true;
}

// Four absolute http URLs with a host, separated by commas, and optionally a fifth: the portal
// probe's.
bool parseCheckURLs(const std::string& s, std::vector<std::string>& out) {
  std::vector<std::string> urls = base::Split(s, ',');
  if (urls.size() != 4 && urls.size() != 5) return false;
  for (const std::string& u : urls) {
    if (!u.starts_with("http://") || u.size() == 7 || u[7] == '/' || u[7] == ':' ||
        u.find_first_of(" \t\r\n") != std::string::npos) {
      return false;
    }
  }
  out = std::move(urls);
  return true;
}

}  // namespace

// Written by hand, not derived from the parser: a new option has to be added here and in
// ParseCommandLine.
std::string UsageText() {
  return "Usage of halvarn-vpn:\n"
         "  -check-urls CORE,FOREIGN,DOMESTIC1,DOMESTIC2[,PORTAL]\n"
         "    \tthe four health-check URLs (http) for this run, and the portal probe's (none without it)\n"
         "  -connect\n"
         "    \tconnect on start\n"
         "  -import string\n"
         "    \timport a profile (vless:// link or JSON file) and exit\n"
         "  -logon-task on|off|query\n"
         "    \tregister or remove this user's log-on task, or exit with 0 when it exists, and exit\n"
         "  -logon\n"
         "    \tstarted at log-on: a connect that fails is tried again quietly for up to two minutes\n"
         "  -no-tun PORT\n"
         "    \tproxy-only mode: a local HTTP/SOCKS proxy on 127.0.0.1:PORT instead of the TUN adapter\n";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty argument, a lone "-" or a plain word ends parsing with Ok, and options after it are
    // not read.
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
    if (name == "connect" || name == "logon") {
      bool on = true;
      // A switch does not take the next argument: "-connect=false" turns it off, but "-connect
      // false" turns it on and then stops at "false".
      if (hasValue && !parseBool(value, on)) {
        error = "invalid boolean value \"" + value + "\" for -" + name;
        return ParseOutcome::Malformed;
      }
      (name == "connect" ? out.Connect : out.Logon) = on;
    } else if (name == "import" || name == "no-tun" || name == "check-urls" || name == "logon-task") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          error = "flag needs an argument: -" + name;
          return ParseOutcome::Malformed;
        }
        // Taken whatever it looks like: "-import -connect" imports "-connect".
        value = args[++i];
      }
      if (name == "import") {
        out.Import = value;
      } else if (name == "logon-task") {
        if (value != "on" && value != "off" && value != "query") {
          error = "invalid value \"" + value + "\" for -logon-task: on, off or query";
          return ParseOutcome::Malformed;
        }
        out.LogonTask = value;
      } else if (name == "no-tun" && !parsePort(value, out.NoTunPort)) {
        error = "invalid value \"" + value + "\" for -no-tun: a port from 1 to 65535";
        return ParseOutcome::Malformed;
      } else if (name == "check-urls" && !parseCheckURLs(value, out.CheckURLs)) {
        error = "invalid value \"" + value + "\" for -check-urls: four or five http URLs separated by commas";
        return ParseOutcome::Malformed;
      }
    } else if (name == "help" || name == "h") {
      // Returns at once, so mistakes further along go unreported.
      return ParseOutcome::Help;
    } else {
      error = "flag provided but not defined: -" + name;
      return ParseOutcome::Malformed;
    }
  }
  return ParseOutcome::Ok;
}

}  // namespace app
