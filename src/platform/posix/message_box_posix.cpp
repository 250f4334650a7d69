#include <cstdio>

#include "platform/message_box.h"

namespace platform {

// Without a desktop toolkit the box is the terminal: title and text on standard error. A line
// never waits for anyone, so a cancel only keeps back one that comes after it.
void ShowMessageBox(const std::string& title, const std::string& text, bool error,
                    const base::StopSignal* cancel) {
  if (cancel != nullptr && cancel->Closed()) return;
  std::fprintf(stderr, "%s%s: %s\n", error ? "[error] " : "", title.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace platform
