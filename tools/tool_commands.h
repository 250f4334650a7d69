// The commands of the maintenance tool; each takes the arguments after its name and returns the
// process exit status.
#pragma once

#include <string>
#include <vector>

namespace tool {

using Args = std::vector<std::string>;

int CmdParse(const Args& args);
int CmdGenerate(const Args& args);
int CmdScrub(const Args& args);
int CmdClassify(const Args& args);
int CmdTail(const Args& args);

// Helpers shared by the commands.
std::string ReadStdin();
void WriteStdout(const std::string& bytes);
void WriteStderr(const std::string& bytes);

}  // namespace tool
