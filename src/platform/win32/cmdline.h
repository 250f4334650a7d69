// Building a Windows command line that the C runtime splits back into the same arguments.
#pragma once

#include <string>
#include <vector>

namespace platform {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring QuoteArg(const std::wstring& arg);
std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace platform
