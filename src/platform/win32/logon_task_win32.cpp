// The log-on task through the Task Scheduler's own COM interface: no child process, no temporary
// file, and the scheduler's own error codes.
#include <windows.h>
#define SECURITY_WIN32
#include <oleauto.h>
#include <security.h>
#include <taskschd.h>

#include <cstdio>
#include <optional>

#include "platform/logon_task.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

std::string hresultText(HRESULT hr) {
  wchar_t* text = nullptr;
  std::string out;
  if (FormatMessageW(
          FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
          nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr) != 0 &&
      text != nullptr) {
    out = U8(text);
    LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return out.empty() ? std::string(code) : out + " (" + code + ")";
}

std::unexpected<base::Error> failed(const char* what, HRESULT hr) {
  const bool missing =
      hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  return base::Fail(missing ? base::ErrorKind::NotFound : base::ErrorKind::Generic,
                    std::string("task scheduler: ") + what + ": " + hresultText(hr));
}

template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR s;
  explicit Bstr(const std::string& text) : s(SysAllocString(W(text).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(s); }
};

// COM for the calling thread, for the length of one call: the menu's tasks are worker threads that
// have no apartment of their own. One that already has another kind keeps it.
struct Apartment {
  bool owned;
  Apartment() : owned(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (owned) CoUninitialize();
  }
};

// The scheduler's root folder, connected as the calling process's account.
base::Result<void> rootFolder(Com<ITaskFolder>& folder) {
  Com<ITaskService> service;
  HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(service.out()));
  if (FAILED(hr)) return failed("open", hr);
  VARIANT none;
  VariantInit(&none);
  hr = service->Connect(none, none, none, none);
  if (FAILED(hr)) return failed("connect", hr);
  Bstr root("\\");
  hr = service->GetFolder(root.s, folder.out());
  if (FAILED(hr)) return failed("open the root folder", hr);
  return {};
}

// The path of the task's first action, when that action starts a program.
std::optional<std::string> actionPath(IRegisteredTask* task) {
  Com<ITaskDefinition> definition;
  if (FAILED(task->get_Definition(definition.out()))) return std::nullopt;
  Com<IActionCollection> actions;
  if (FAILED(definition->get_Actions(actions.out()))) return std::nullopt;
  Com<IAction> action;
  if (FAILED(actions->get_Item(1, action.out()))) return std::nullopt;
  Com<IExecAction> exec;
  if (FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(exec.out()))))
    return std::nullopt;
  BSTR path = nullptr;
  if (FAILED(exec->get_Path(&path)) || path == nullptr) return std::nullopt;
  std::string text = U8(std::wstring_view(path, SysStringLen(path)));
  SysFreeString(path);
  if (text.empty()) return std::nullopt;
  return text;
}

class SystemScheduler : public TaskScheduler {
 public:
  base::Result<void> Register(const std::string& name, const std::string& xml) override {
    Apartment com;
    Com<ITaskFolder> folder;
    if (auto opened = rootFolder(folder); !opened) return std::unexpected(opened.error());
    Bstr n(name), x(xml);
    VARIANT none;
    VariantInit(&none);
    Com<IRegisteredTask> task;
    // The definition's principal names the account; an interactive token needs no password.
    const HRESULT hr = folder->RegisterTask(n.s, x.s, TASK_CREATE_OR_UPDATE, none, none,
                                            TASK_LOGON_INTERACTIVE_TOKEN, none, task.out());
    if (FAILED(hr)) return failed("register", hr);
    return {};
  }

  base::Result<std::string> Program(const std::string& name) override {
    Apartment com;
    Com<ITaskFolder> folder;
    if (auto opened = rootFolder(folder); !opened) return std::unexpected(opened.error());
    Bstr n(name);
    Com<IRegisteredTask> task;
    HRESULT hr = folder->GetTask(n.s, task.out());
    if (FAILED(hr)) return failed("find the task", hr);
    if (auto path = actionPath(task.p)) return *path;
    // A definition whose action the interface does not give is read from its text instead.
    BSTR xml = nullptr;
    hr = task->get_Xml(&xml);
    if (FAILED(hr)) return failed("read the task", hr);
    std::string text = xml != nullptr ? U8(std::wstring_view(xml, SysStringLen(xml))) : std::string();
    SysFreeString(xml);
    return LogonTaskProgram(text);
  }

  base::Result<void> Remove(const std::string& name) override {
    Apartment com;
    Com<ITaskFolder> folder;
    if (auto opened = rootFolder(folder); !opened) return std::unexpected(opened.error());
    Bstr n(name);
    const HRESULT hr = folder->DeleteTask(n.s, 0);
    if (FAILED(hr)) return failed("remove", hr);
    return {};
  }
};

}  // namespace

std::shared_ptr<TaskScheduler> SystemTaskScheduler() { return std::make_shared<SystemScheduler>(); }

std::string CurrentUser() {
  wchar_t name[512];
  ULONG size = sizeof name / sizeof name[0];
  if (GetUserNameExW(NameSamCompatible, name, &size)) return U8(std::wstring_view(name, size));
  DWORD plain = sizeof name / sizeof name[0];
  if (GetUserNameW(name, &plain) && plain > 0) return U8(std::wstring_view(name, plain - 1));
  return "";
}

}  // namespace platform
