#include "app/msg.h"

#include <mutex>

#include "platform/message_box.h"

namespace app {

namespace {

std::mutex hookMu;
MessageHook& hook() {
  static MessageHook* h = new MessageHook();  // never destroyed: boxes may be shown while the process ends
  return *h;
}

}  // namespace

void SetMessageHook(MessageHook h) {
  std::lock_guard lock(hookMu);
  hook() = std::move(h);
}

void msg(const std::string& title, const std::string& text, bool error, const base::StopSignal* cancel) {
  MessageHook h;
  {
    std::lock_guard lock(hookMu);
    h = hook();
  }
  if (h) {
    h(title, text, error);
  } else {
    platform::ShowMessageBox(title, text, error, cancel);
  }
}

}  // namespace app
