// halvarn-vpn-tool: a console front over the client's library for maintenance and tests.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tool_commands.h"

namespace tool {

std::string ReadStdin() { return platform::ReadAllStdin(); }
// Writes by length, not up to a terminator, so zero bytes inside the text are passed on too.
void WriteStdout(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}
void WriteStderr(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

namespace {

struct Command {
  const char* name;
  int (*run)(const Args&);
  const char* usage;
};

// Serves both dispatch and help: a new entry here becomes callable and appears in the usage text,
// in table order.
const Command commands[] = {
    {"parse", CmdParse, "parse < PROFILE_TEXT            print the profile.json an import would write"},
    {"generate", CmdGenerate, "generate PROFILE_FILE [options]  print the core configuration"},
    {"scrub", CmdScrub, "scrub [--secret S]...           scrub standard input for a report"},
    {"classify", CmdClassify, "classify                         report type of each input line"},
    {"tail", CmdTail, "tail FILE N                      last N non-blank lines of FILE"},
};

int usage() {
  std::string text = "usage: halvarn-vpn-tool COMMAND [ARGS]\n";
  for (const Command& c : commands) text += std::string("  ") + c.usage + "\n";
  WriteStderr(text);
  return 2;
}

}  // namespace

int Main(const std::vector<std::string>& argv) {
  // Comes before any command reads or writes, so the mode already holds for all their input and
  // output.
  platform::SetBinaryStdio();
  if (argv.size() < 2) return usage();
  for (const Command& c : commands) {
    // Skips the program name and the command name. The size check above keeps begin() + 2 within
    // range; with exactly two entries the command gets an empty list.
    if (argv[1] == c.name) return c.run(Args(argv.begin() + 2, argv.end()));
  }
  return usage();
}

}  // namespace tool

int main(int argc, char** argv) {
  return tool::Main(platform::CommandLineArgs(argc, argv));
}
