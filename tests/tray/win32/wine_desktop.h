// A Wine desktop of the test's own on the test's X server, and the programs a test runs on it.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tray_test {

using namespace std::chrono_literals;

// Why this process cannot draw (no X server), or "" when it can.
std::string NoDisplayReason();

// Wine's explorer holding a virtual desktop (800×600, with a taskbar and notification area) that
// only this test uses, so windows are found by class without meeting any other program's.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Empty once the desktop's notification area is up; else why it is not.
  const std::string& Error() const { return error_; }
  const std::wstring& Name() const { return name_; }
  // Moves the calling thread onto this desktop, so that the windows it makes are made there and
  // FindWindowW and EnumThreadWindows look there; false when the system refuses. The first call
  // opens the desktop, so it comes before the test starts other threads that call it.
  bool EnterOnThisThread();

 private:
  std::wstring name_;
  std::string error_;
  PROCESS_INFORMATION explorer_{};
  HDESK handle_ = nullptr;  // opened by the first EnterOnThisThread
};

// A program running on a desktop, its standard output read line by line as it comes.
class Program {
 public:
  Program(const Desktop& desktop, const std::vector<std::string>& argv);
  ~Program();  // ends the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pi_.hProcess != nullptr; }
  // Waits until line has been printed count times in all; false when the deadline passes first.
  bool WaitLine(const std::string& line, size_t count = 1, std::chrono::milliseconds deadline = 20s);
  size_t Count(const std::string& line);
  std::vector<std::string> Lines();
  std::string Err();
  void WriteLine(const std::string& line);
  // The exit status, or nothing when the program still runs at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline = 20s);

 private:
  void read(HANDLE h, bool isOut);

  PROCESS_INFORMATION pi_{};
  HANDLE in_ = nullptr;
  std::thread outReader_, errReader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_, err_;
};

struct Output {
  int status = -1;
  std::string out, err;
  // The lines of out that start with prefix.
  std::vector<std::string> With(const std::string& prefix) const;
};

// Runs a program on the desktop to its end.
Output RunOn(const Desktop& desktop, const std::vector<std::string>& argv,
             std::chrono::milliseconds deadline = 60s);

// A PNG file's pixels, top row first.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> bgra;
  // Pixels inside [x, x+w)×[y, y+h) within tolerance of the colour in every channel.
  size_t CountNear(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b, int tolerance) const;
};
std::optional<Image> ReadPng(const std::string& path);

}  // namespace tray_test
