#include "app/msg.h"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/message_box.h"

namespace app {

namespace {

std::mutex sinkMu;
std::string& sinkPath() {
  static std::string* path = new std::string();
  return *path;
}

}  // namespace

void SetMessageSink(const std::string& path) {
  std::lock_guard lock(sinkMu);
  sinkPath() = path;
}

void msg(const std::string& title, const std::string& text, bool error) {
  std::string sink;
  {
    std::lock_guard lock(sinkMu);
    sink = sinkPath();
  }
  if (sink.empty()) {
    platform::ShowMessageBox(title, text, error);
    return;
  }
  nlohmann::ordered_json line = {{"title", title}, {"text", text}, {"error", error}};
  const std::string bytes = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(sinkMu);
  if (std::FILE* f = std::fopen(sink.c_str(), "ab")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace app
