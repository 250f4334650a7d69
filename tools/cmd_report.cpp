#include <string>
#include <vector>

#include "base/strings.h"
#include "report/scrub.h"
#include "tool_commands.h"

namespace tool {

// scrub [--secret S]...: standard input through Scrub to standard output, nothing added.
int CmdScrub(const Args& args) {
  std::vector<std::string> secrets;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--secret" && i + 1 < args.size()) {
      secrets.push_back(args[++i]);
    } else {
      WriteStderr("usage: halvarn-vpn-tool scrub [--secret S]...\n");
      return 2;
    }
  }
  WriteStdout(report::Scrub(ReadStdin(), secrets));
  return 0;
}

// classify: one output line per input line, the report type or an empty line.
int CmdClassify(const Args& args) {
  if (!args.empty()) {
    WriteStderr("usage: halvarn-vpn-tool classify < LINES\n");
    return 2;
  }
  const std::string input = ReadStdin();
  std::vector<std::string> lines = base::Split(input, '\n');
  // A final line break ends the last line rather than starting an empty one.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (const std::string& line : lines) {
    out += report::Classify(line);
    out += '\n';
  }
  WriteStdout(out);
  return 0;
}

// tail FILE N: the last N non-blank lines of FILE, each followed by a line feed.
int CmdTail(const Args& args) {
  int64_t n = 0;
  if (args.size() != 2 || !base::ParseInt64(args[1], n) || n < 0) {
    WriteStderr("usage: halvarn-vpn-tool tail FILE N\n");
    return 2;
  }
  std::string out;
  for (const std::string& line : report::TailFile(args[0], static_cast<size_t>(n))) {
    out += line;
    out += '\n';
  }
  WriteStdout(out);
  return 0;
}

}  // namespace tool
