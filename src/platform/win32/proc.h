// Looking up a function of a loaded library by name, typed.
#pragma once

#include <windows.h>

namespace platform {

// The function, or nullptr. The detour through void* keeps the compiler from warning about the
// generic FARPROC type, which never matches the real one.
template <typename F>
F Proc(HMODULE module, const char* name) {
  return module == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace platform
