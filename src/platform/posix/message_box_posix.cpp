#include <cstdio>

#include "platform/message_box.h"

namespace platform {

// Without a desktop toolkit the box is the terminal: title and text on standard error.
void ShowMessageBox(const std::string& title, const std::string& text, bool error) {
  std::fprintf(stderr, "%s%s: %s\n", error ? "[error] " : "", title.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace platform
