#include "platform/win32/launcher_win32.h"

// clang-format off
#include <windows.h>
#include <exdisp.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>
// clang-format on

#include "platform/launcher.h"
#include "platform/process.h"
#include "platform/win32/cmdline.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace launcher_win32 {

namespace {

// Releases a COM interface when it goes.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  T** put() { return &p; }
  void** putVoid() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
};

struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

struct Bstr {
  BSTR s;
  explicit Bstr(const std::wstring& text)
      : s(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(s); }
};

VARIANT textVariant(BSTR s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = s;
  return v;
}

// The desktop's folder view, asked for the shell's automation object: the one way to have the
// running Explorer start a program as itself. Each step fails where no desktop shell runs.
bool throughShell(const std::wstring& program, const std::wstring& args) {
  ComScope com;
  if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) return false;
  Ref<IShellWindows> windows;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                              windows.putVoid())))
    return false;
  VARIANT desktop;
  VariantInit(&desktop);
  desktop.vt = VT_I4;
  desktop.lVal = 0;  // CSIDL_DESKTOP
  VARIANT none;
  VariantInit(&none);
  long hwnd = 0;
  Ref<IDispatch> found;
  if (windows->FindWindowSW(&desktop, &none, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, found.put()) != S_OK ||
      found.p == nullptr)
    return false;
  Ref<IServiceProvider> services;
  if (FAILED(found->QueryInterface(IID_IServiceProvider, services.putVoid()))) return false;
  Ref<IShellBrowser> browser;
  if (FAILED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.putVoid())))
    return false;
  Ref<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.put()))) return false;
  Ref<IDispatch> background;
  if (FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.putVoid()))) return false;
  Ref<IShellFolderViewDual> folderView;
  if (FAILED(background->QueryInterface(IID_IShellFolderViewDual, folderView.putVoid()))) return false;
  Ref<IDispatch> application;
  if (FAILED(folderView->get_Application(application.put()))) return false;
  Ref<IShellDispatch2> shell;
  if (FAILED(application->QueryInterface(IID_IShellDispatch2, shell.putVoid()))) return false;

  Bstr file(program), params(args), dir(L""), verb(L"open");
  VARIANT show;
  VariantInit(&show);
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  return SUCCEEDED(
      shell->ShellExecute(file.s, textVariant(params.s), textVariant(dir.s), textVariant(verb.s), show));
}

}  // namespace

bool OpenThroughShell(const std::string& file, const std::vector<std::string>& args) {
  // The shell takes the program and its arguments apart, the arguments as one command line.
  std::wstring line;
  for (const std::string& a : args) line += (line.empty() ? L"" : L" ") + QuoteArg(W(a));
  return throughShell(W(file), line);
}

base::Result<Route> StartViewer(const std::string& program, const std::vector<std::string>& args,
                                bool useShell) {
  if (useShell && OpenThroughShell(program, args)) return Route::DesktopShell;
  if (auto started = LaunchDetached(program, args); !started) return std::unexpected(started.error());
  return Route::Direct;
}

}  // namespace launcher_win32

void OpenForUser(OpenAs as, const std::string& path) {
  // By full path: the client runs elevated, and a search would try its own folder first. A
  // viewer started from here directly would run elevated too, and Notepad's Open dialog would
  // then start anything as administrator: the desktop's shell starts it as the desktop's user,
  // and only a session without one falls back to starting it here. A viewer that cannot start
  // shows nothing, which the user sees at once; there is nothing the client could undo or retry.
  (void)launcher_win32::StartViewer(SystemProgram(as == OpenAs::Editor ? "notepad.exe" : "explorer.exe"),
                                    {path}, true);
}

}  // namespace platform
