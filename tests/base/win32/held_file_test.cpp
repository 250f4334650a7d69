// A file written for the core stays as written while it is held: in the user's data folder, where
// the user's programs may do anything, none of them can write it, delete it or put another file
// in its place; the core's way of reading it still works. Dropping the hold lets go of it.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "platform/win32/wstr.h"
#include "support/sandbox.h"

namespace {

using platform::W;

// The error of a call that failed, or 0 when it succeeded (the handle it opened is closed).
DWORD openError(const std::string& path, DWORD access, DWORD disposition = OPEN_EXISTING) {
  HANDLE h = CreateFileW(W(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}
DWORD callError(BOOL ok) { return ok ? 0 : GetLastError(); }

TEST(HeldFile, NoOtherProgramChangesItWhileHeld) {
  testing_support::Sandbox box;
  ASSERT_TRUE(base::MakeDirs(box / "data"));
  const std::string path = box / "data/config.json";
  const std::string other = box / "data/other.json";
  const std::string bytes = "{\"log\":{\"level\":\"warn\"}}";
  box.Write("data/other.json", "{}");
  auto held = base::WriteProtectedFile(path, bytes);
  ASSERT_TRUE(held) << held.error().Message();

  // Each fails on the open handle that shares only reading; a file cannot take the place of one
  // that is open.
  struct Attempt {
    const char* what;
    std::function<DWORD()> call;
    DWORD error;
  };
  const Attempt attempts[] = {
      {"open it for writing", [&] { return openError(path, GENERIC_WRITE); }, ERROR_SHARING_VIOLATION},
      {"open it for appending", [&] { return openError(path, FILE_APPEND_DATA); }, ERROR_SHARING_VIOLATION},
      {"open it to delete or rename it", [&] { return openError(path, DELETE); }, ERROR_SHARING_VIOLATION},
      {"empty it by creating it anew", [&] { return openError(path, GENERIC_WRITE, CREATE_ALWAYS); },
       ERROR_SHARING_VIOLATION},
      {"delete it", [&] { return callError(DeleteFileW(W(path).c_str())); }, ERROR_SHARING_VIOLATION},
      {"rename it", [&] { return callError(MoveFileExW(W(path).c_str(), W(path + ".old").c_str(), 0)); },
       ERROR_SHARING_VIOLATION},
      {"put another file in its place",
       [&] { return callError(MoveFileExW(W(other).c_str(), W(path).c_str(), MOVEFILE_REPLACE_EXISTING)); },
       ERROR_ACCESS_DENIED},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.call(), a.error);
  }
  // The core opens its configuration for reading, sharing reading and writing.
  HANDLE core = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(core, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(core);
  EXPECT_EQ(box.Read("data/config.json"), bytes);

  // Let go, the file is an ordinary one again: the next start writes it the same way.
  held->reset();
  EXPECT_EQ(openError(path, GENERIC_WRITE), 0u);
  auto again = base::WriteProtectedFile(path, "{}");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(box.Read("data/config.json"), "{}");
}

}  // namespace
