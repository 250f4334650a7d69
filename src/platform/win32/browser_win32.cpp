// The page opens through the desktop shell: the client runs elevated, and a browser it started
// itself would run elevated too. Explorer's shell view hands out its IShellDispatch2, whose
// ShellExecute runs in Explorer's own process, as the desktop user; this is the documented way
// for an elevated program to start something unelevated without a token of its own.
#include <exdisp.h>
#include <shldisp.h>
#include <shlobj.h>
#include <windows.h>

#include "platform/browser.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

template <typename T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

base::Result<void> hr(HRESULT h, const char* what) {
  if (SUCCEEDED(h)) return {};
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(h));
  return base::Fail(std::string(what) + ": " + text);
}

base::Result<void> shellExecute(const std::wstring& url) {
  Com<IShellWindows> windows;
  if (auto failed =
          hr(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(windows.put())),
             "shell windows");
      !failed)
    return failed;
  VARIANT none{};
  VariantInit(&none);
  long hwnd = 0;
  Com<IDispatch> desktop;
  if (auto failed =
          hr(windows->FindWindowSW(&none, &none, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.put()),
             "desktop");
      !failed)
    return failed;
  if (desktop.p == nullptr) return base::Fail("desktop: none");
  Com<IServiceProvider> provider;
  if (auto failed = hr(desktop->QueryInterface(IID_PPV_ARGS(provider.put())), "desktop service"); !failed)
    return failed;
  Com<IShellBrowser> browser;
  if (auto failed =
          hr(provider->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(browser.put())), "shell browser");
      !failed)
    return failed;
  Com<IShellView> view;
  if (auto failed = hr(browser->QueryActiveShellView(view.put()), "shell view"); !failed) return failed;
  Com<IDispatch> background;
  if (auto failed =
          hr(view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(background.put())), "view background");
      !failed)
    return failed;
  Com<IShellFolderViewDual> folderView;
  if (auto failed = hr(background->QueryInterface(IID_PPV_ARGS(folderView.put())), "folder view"); !failed)
    return failed;
  Com<IDispatch> app;
  if (auto failed = hr(folderView->get_Application(app.put()), "shell application"); !failed) return failed;
  Com<IShellDispatch2> shell;
  if (auto failed = hr(app->QueryInterface(IID_PPV_ARGS(shell.put())), "shell dispatch"); !failed)
    return failed;
  BSTR file = SysAllocString(url.c_str());
  if (file == nullptr) return base::Fail("out of memory");
  VARIANT empty{};
  VariantInit(&empty);
  VARIANT show{};
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  const HRESULT done = shell->ShellExecute(file, empty, empty, empty, show);
  SysFreeString(file);
  return hr(done, "shell execute");
}

}  // namespace

std::vector<std::string> BrowserCommand(const std::string& url, const std::string&) { return {url}; }

base::Result<void> OpenPageForUser(const std::string& url) {
  // The calling task may or may not have COM yet; an apartment of its own for this call either way.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto opened = shellExecute(W(url));
  if (SUCCEEDED(init)) CoUninitialize();
  return opened;
}

}  // namespace platform
