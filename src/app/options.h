// The client's command line: the "import" option and the "connect" switch.
#pragma once

#include <string>
#include <vector>

namespace app {

struct CommandLine {
  std::string Import;
  bool Connect = false;
};

enum class ParseOutcome { Ok, Help, Malformed };

// Parses the arguments after the program name. Options take one or two dashes; a text option's
// value follows after "=" or as the next argument; the switch takes no value or one after "=";
// the first argument that is not an option (or a lone "--") ends parsing. On Malformed, error
// holds a one-line reason.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// The help text listing both options with their descriptions.
std::string UsageText();

}  // namespace app
