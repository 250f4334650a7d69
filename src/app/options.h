// The client's command line: "import", "connect", "logon", and the proxy-only and check-URL options.
#pragma once

#include <string>
#include <vector>

namespace app {

struct CommandLine {
  std::string Import;
  bool Connect = false;
  // The log-on task started the client (see platform/logon_task.h).
  bool Logon = false;
  // "on", "off" or "query": register, remove or look for this user's log-on task, and exit (the
  // installer's road, so that it registers the very definition the tray item does).
  std::string LogonTask;
  // Proxy-only mode: a local HTTP/SOCKS proxy on 127.0.0.1:NoTunPort in place of the TUN adapter;
  // 0 means off.
  int NoTunPort = 0;
  // The four health-check URLs (core, foreign, two domestic) for this run, and the portal probe's
  // when a fifth is given (with four, no portal probe runs); empty keeps the build's.
  std::vector<std::string> CheckURLs;
};

enum class ParseOutcome { Ok, Help, Malformed };

// Parses the arguments after the program name. Options take one or two dashes; a text option's
// value follows after "=" or as the next argument; the switch takes no value or one after "=";
// the first argument that is not an option (or a lone "--") ends parsing. On Malformed, error
// holds a one-line reason.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// The help text listing every option with its description.
std::string UsageText();

}  // namespace app
