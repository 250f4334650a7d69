/*
 * Starts an explorer.exe that owns a desktop of its own, waits until a taskbar window exists
 * there, and runs child programs on that desktop with their standard streams on pipes. Two reader
 * threads per program fill lines_ and err_ under mu_; cv_ wakes WaitLine, and Wait joins the
 * readers so that the output is complete. RunOn puts start, wait and collection into one Output,
 * and the image code reads screenshots back for colour counts. A Desktop should outlive its
 * Programs, because its destructor waits for explorer, which stays while one of them runs.
 */
#include "tray/win32/wine_desktop.h"

#include <wincodec.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "platform/win32/cmdline.h"
#include "platform/win32/wstr.h"

namespace tray_test {

using platform::U8;
using platform::W;

// A return above 0 means the variable is set: a value too long for the buffer still counts, since
// the call then returns the size needed, while an empty one counts as unset.
std::string NoDisplayReason() {
  wchar_t display[256];
  if (GetEnvironmentVariableW(L"DISPLAY", display, 256) > 0) return "";
  wchar_t why[1024];
  if (GetEnvironmentVariableW(L"HALVARN_TEST_NO_X", why, 1024) > 0) return "no X server: " + U8(why);
  return "no X server (DISPLAY is not set); ctest runs this test through scripts/wine-xvfb-run, which starts "
         "one";
}

namespace {

// Windows passes a program one command string, not an array, so every argument is quoted on its
// own before the parts are joined with spaces.
std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (const std::string& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += platform::QuoteArg(W(a));
  }
  return cmd;
}

// The handle is made inheritable (TRUE in sa), without which a child could not use it as a
// standard handle.
HANDLE nullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Sets the flag but does not clear it, so the caller starts with false. Returning TRUE keeps the
// enumeration going.
BOOL CALLBACK findTaskbar(HWND hwnd, LPARAM found) {
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  if (lstrcmpW(cls, L"Shell_TrayWnd") == 0) *reinterpret_cast<bool*>(found) = true;
  return TRUE;
}

}  // namespace

Desktop::Desktop() {
  static std::atomic<int> counter{0};
  // Process id plus counter keeps names apart between test processes and within one: the second
  // desktop of process 52 is halvarn-tray-52-2.
  name_ = L"halvarn-tray-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
  // explorer.exe /desktop=NAME,WxH makes the desktop and stays as its shell; it ends by itself
  // about a second after the last program on the desktop has ended. Its standard handles are the
  // null device, so it never holds the test's output open.
  std::wstring cmd = L"explorer.exe /desktop=" + name_ + L",800x600";
  HANDLE in = nullDevice(GENERIC_READ), out = nullDevice(GENERIC_WRITE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  const BOOL ok =
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &explorer_);
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) {
    error_ = "cannot start explorer.exe (error " + std::to_string(GetLastError()) + ")";
    // An empty explorer_ tells the destructor that there is no process to wait for or handle to
    // close.
    explorer_ = {};
    return;
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  HDESK desk = nullptr;
  bool ready = false;
  // The desktop comes into being some time after explorer starts, so opening it is retried every
  // 10 ms, and once open its windows are listed until the taskbar is among them. An early end of
  // explorer stops the loop at once instead of using up the 30 s.
  while (!ready) {
    if (desk == nullptr)
      desk = OpenDesktopW(name_.c_str(), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
    if (desk != nullptr) EnumDesktopWindows(desk, findTaskbar, reinterpret_cast<LPARAM>(&ready));
    if (ready) break;
    if (WaitForSingleObject(explorer_.hProcess, 0) == WAIT_OBJECT_0) {
      error_ = "explorer.exe ended before its desktop was up (is the X server usable?)";
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      error_ = "the desktop's notification area did not appear within 30 s";
      break;
    }
    Sleep(10);
  }
  if (desk != nullptr) CloseDesktop(desk);
}

// The handle is opened once, shared by later calls and kept until the destructor. SetThreadDesktop
// refuses a thread that already has windows or hooks on its current desktop, so call this before
// the thread makes any.
bool Desktop::EnterOnThisThread() {
  if (handle_ == nullptr) handle_ = OpenDesktopW(name_.c_str(), 0, FALSE, GENERIC_ALL);
  return handle_ != nullptr && SetThreadDesktop(handle_);
}

Desktop::~Desktop() {
  if (handle_ != nullptr) CloseDesktop(handle_);
  if (explorer_.hProcess == nullptr) return;
  // Explorer normally leaves by itself once the desktop's programs have ended. If one still runs,
  // the 10 s pass and explorer is terminated.
  if (WaitForSingleObject(explorer_.hProcess, 10000) == WAIT_TIMEOUT) {
    TerminateProcess(explorer_.hProcess, 1);
    WaitForSingleObject(explorer_.hProcess, INFINITE);
  }
  CloseHandle(explorer_.hProcess);
  CloseHandle(explorer_.hThread);
}

// If a pipe cannot be made, the constructor returns with pi_ still empty, so Started() is false.
// The ends made up to then are closed first.
Program::Program(const Desktop& desktop, const std::vector<std::string>& argv) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW, errR, errW;
  if (!CreatePipe(&inR, &inW, &sa, 0)) return;
  if (!CreatePipe(&outR, &outW, &sa, 0)) {
    CloseHandle(inR);
    CloseHandle(inW);
    return;
  }
  if (!CreatePipe(&errR, &errW, &sa, 0)) {
    for (HANDLE h : {inR, inW, outR, outW}) CloseHandle(h);
    return;
  }
  // CreatePipe made both ends inheritable, but the child should get just its own three. If it also
  // held inW, its standard input would stay open after this side closed it.
  for (HANDLE h : {inW, outR, errR}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd = commandLine(argv);
  std::wstring deskName = desktop.Name();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = deskName.data();
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  const std::wstring app = W(argv.at(0));
  // lpDesktop puts only the program's first thread on the desktop under Wine; its other threads
  // start on the desktop its parent was on, unless it inherits a desktop handle. Inherited, this
  // one makes the desktop the program's own, as lpDesktop alone does on Windows.
  HDESK desk = OpenDesktopW(deskName.c_str(), 0, TRUE, GENERIC_ALL);
  // The test starts its programs one at a time from one thread, so only these handles are
  // inheritable while a program starts.
  const BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &pi_);
  if (desk != nullptr) CloseDesktop(desk);
  // The child has its own copies now. Were outW or errW kept open here, ReadFile would not see the
  // end of the pipe after the program ended, and joining the readers would hang.
  for (HANDLE h : {inR, outW, errW}) CloseHandle(h);
  if (!ok) {
    pi_ = {};
    for (HANDLE h : {inW, outR, errR}) CloseHandle(h);
    err_ = "cannot start " + argv.at(0) + " (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  in_ = inW;
  // Each pipe has its own thread, so a program that writes a lot to one stream does not block on a
  // full pipe while the other is being read.
  outReader_ = std::thread([this, outR] { read(outR, true); });
  errReader_ = std::thread([this, errR] { read(errR, false); });
}

// The process is ended before the joins, because a reader returns when its pipe's write end
// closes; joining first would wait for as long as the program runs.
Program::~Program() {
  if (pi_.hProcess != nullptr) {
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, INFINITE);
  }
  if (in_ != nullptr) CloseHandle(in_);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (pi_.hProcess != nullptr) {
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
}

// Runs on a reader thread and owns h, which it closes at the end of the pipe. Error output is kept
// as raw text; standard output is cut into lines.
void Program::read(HANDLE h, bool isOut) {
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
    {
      std::lock_guard lock(mu_);
      if (!isOut) {
        err_.append(buf, got);
        // Skips the notification, as WaitLine looks at lines_ alone.
        continue;
      }
      partial_.append(buf, got);
      size_t nl;
      // A read may stop mid-line, so the rest waits in partial_: "rea" followed by "dy\r\nwai"
      // yields the line "ready" and leaves "wai". Text without a newline does not show up in
      // Lines().
      while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        partial_.erase(0, nl + 1);
      }
    }
    cv_.notify_all();
  }
  CloseHandle(h);
}

// Compares whole lines and counts from the program's start, so a line printed before the call
// counts and may end the wait at once. A count of 3 means the third ever printed, not three new
// ones.
bool Program::WaitLine(const std::string& line, size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] {
    size_t n = 0;
    for (const std::string& l : lines_) n += l == line;
    return n >= count;
  });
}

size_t Program::Count(const std::string& line) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const std::string& l : lines_) n += l == line;
  return n;
}

// Returns a copy taken under the lock, since the reader may be appending meanwhile.
std::vector<std::string> Program::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Program::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

void Program::WriteLine(const std::string& line) {
  const std::string bytes = line + "\n";
  DWORD put = 0;
  // Does nothing for a program that did not start, where in_ is null.
  if (in_ != nullptr) WriteFile(in_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
}

std::optional<int> Program::Wait(std::chrono::milliseconds deadline) {
  if (pi_.hProcess == nullptr) return std::nullopt;
  if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(deadline.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(pi_.hProcess, &code);
  // What it printed last is read once its pipes are at their end.
  if (outReader_.joinable()) outReader_.join();
  // The joinable checks let Wait be called again, and let the destructor follow it, without
  // joining a thread twice.
  if (errReader_.joinable()) errReader_.join();
  return static_cast<int>(code);
}

std::vector<std::string> Output::With(const std::string& prefix) const {
  std::vector<std::string> found;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a newline runs to the end of the text and is still tested against the
    // prefix.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) found.push_back(std::move(line));
    pos = end + 1;
  }
  return found;
}

// A status of -1 stands both for a program that did not start and for one still running at the
// deadline; err tells which. In the second case the output so far is returned and p's destructor
// ends the program.
Output RunOn(const Desktop& desktop, const std::vector<std::string>& argv,
             std::chrono::milliseconds deadline) {
  Output r;
  Program p(desktop, argv);
  if (!p.Started()) {
    r.err = p.Err();
    return r;
  }
  const std::optional<int> status = p.Wait(deadline);
  r.status = status.value_or(-1);
  if (!status) r.err = "still running after " + std::to_string(deadline.count()) + " ms; ended. ";
  for (const std::string& line : p.Lines()) r.out += line + "\n";
  r.err += p.Err();
  return r;
}

size_t Image::CountNear(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b, int tolerance) const {
  size_t n = 0;
  // The rectangle is clipped to the image, so one that reaches past an edge counts just the part
  // inside.
  for (int row = std::max(y, 0); row < std::min(y + h, height); ++row) {
    for (int col = std::max(x, 0); col < std::min(x + w, width); ++col) {
      const uint32_t p = bgra[static_cast<size_t>(row) * width + col];
      // Blue is the lowest byte and alpha is ignored: 0xFF168054 gives red 22, green 128, blue 84.
      // With a tolerance of 12, a red of 22 accepts 10 to 34.
      const int pb = p & 0xff, pg = (p >> 8) & 0xff, pr = (p >> 16) & 0xff;
      n += std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
    }
  }
  return n;
}

// Each step runs only if the one before succeeded, so a missing or unreadable file ends in an
// empty result.
std::optional<Image> ReadPng(const std::string& path) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::optional<Image> image;
  IWICImagingFactory* factory = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* pixels = nullptr;
  const std::wstring wpath = W(path);
  HRESULT hr =
      CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (SUCCEEDED(hr)) {
    hr = factory->CreateDecoderFromFilename(wpath.c_str(), nullptr, GENERIC_READ,
                                            WICDecodeMetadataCacheOnDemand, &decoder);
  }
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
  // Converting to 32-bit BGRA, whatever format the file uses, gives CountNear the byte order it
  // relies on.
  if (SUCCEEDED(hr)) hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame, &pixels);
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = pixels->GetSize(&w, &h);
  if (SUCCEEDED(hr)) {
    Image img;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.bgra.resize(static_cast<size_t>(w) * h);
    // A row takes w * 4 bytes with no padding, so an 800×600 picture fills 480000 elements, or
    // 1920000 bytes.
    hr = pixels->CopyPixels(nullptr, w * 4, static_cast<UINT>(img.bgra.size() * 4),
                            reinterpret_cast<BYTE*>(img.bgra.data()));
    if (SUCCEEDED(hr)) image = std::move(img);
  }
  // Pointers of steps not reached are still null. The releases come before CoUninitialize, after
  // which COM objects must not be used.
  for (IUnknown* p : std::initializer_list<IUnknown*>{pixels, frame, decoder, factory}) {
    if (p != nullptr) p->Release();
  }
  CoUninitialize();
  return image;
}

}  // namespace tray_test
