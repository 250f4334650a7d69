// A file written for the core stays as written while it is held: in the user's data folder, where
// the user's programs may do anything, none of them can write it, delete it or put another file
// in its place; the core's way of reading it still works. Dropping the hold lets go of it.
// A file the core writes itself (its cache) is held the same way, except that any program may
// still read and write it; whatever stood at its name that is not a plain file of its own goes.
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

TEST(HeldFile, TheCoreStillWritesItsFileButNoProgramMovesIt) {
  testing_support::Sandbox box;
  ASSERT_TRUE(base::MakeDirs(box / "data"));
  const std::string path = box / "data/cache.db";
  const std::string other = box / "data/other.db";
  box.Write("data/cache.db", "kept from the last run");
  box.Write("data/other.db", "planted");
  auto held = base::HoldCoreFile(path);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(box.Read("data/cache.db"), "kept from the last run");

  struct Attempt {
    const char* what;
    std::function<DWORD()> call;
    DWORD error;
  };
  const Attempt attempts[] = {
      {"open it to delete or rename it", [&] { return openError(path, DELETE); }, ERROR_SHARING_VIOLATION},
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

  // The core's way with its cache: opened (or made) to read and write, sharing reading and
  // writing, locked, written, grown and cut.
  HANDLE core = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(core, INVALID_HANDLE_VALUE) << GetLastError();
  OVERLAPPED at{};
  EXPECT_TRUE(LockFileEx(core, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      << GetLastError();
  DWORD put = 0;
  EXPECT_TRUE(WriteFile(core, "bolt", 4, &put, nullptr)) << GetLastError();
  LARGE_INTEGER size;
  size.QuadPart = 1 << 20;
  EXPECT_TRUE(SetFilePointerEx(core, size, nullptr, FILE_BEGIN) && SetEndOfFile(core)) << GetLastError();
  EXPECT_TRUE(GetFileSizeEx(core, &size) && size.QuadPart == 1 << 20);
  size.QuadPart = 4;
  EXPECT_TRUE(SetFilePointerEx(core, size, nullptr, FILE_BEGIN) && SetEndOfFile(core)) << GetLastError();
  EXPECT_TRUE(UnlockFileEx(core, 0, 1, 0, &at));
  CloseHandle(core);
  EXPECT_EQ(box.Read("data/cache.db"), "bolt");

  held->reset();
  EXPECT_EQ(callError(DeleteFileW(W(path).c_str())), 0u);
}

TEST(HeldFile, WhatStandsAtTheCoreFilesNameIsNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void(const testing_support::Sandbox&, const std::string& path)> plant;
    const char* error;  // part of the error, or nullptr when a fresh empty file is held
    bool linked = false;  // the name was another file's too
  };
  const Case cases[] = {
      {"nothing", [](const testing_support::Sandbox&, const std::string&) {}, nullptr},
      {"a hard link to another file",
       [](const testing_support::Sandbox& box, const std::string& path) {
         box.Write("elsewhere/precious", "not the core's");
         ASSERT_TRUE(CreateHardLinkW(W(path).c_str(), W(box / "elsewhere/precious").c_str(), nullptr))
             << GetLastError();
       },
       nullptr, true},
      {"an empty folder",
       [](const testing_support::Sandbox&, const std::string& path) {
         ASSERT_TRUE(CreateDirectoryW(W(path).c_str(), nullptr)) << GetLastError();
       },
       nullptr},
      {"a folder with something in it",
       [](const testing_support::Sandbox& box, const std::string&) { box.Write("data/cache.db/inside", "x"); },
       "cache.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::Sandbox box;
    ASSERT_TRUE(base::MakeDirs(box / "data"));
    const std::string path = box / "data/cache.db";
    c.plant(box, path);
    auto held = base::HoldCoreFile(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(held);
      EXPECT_NE(held.error().Message().find(c.error), std::string::npos) << held.error().Message();
      EXPECT_EQ(box.Read("data/cache.db/inside"), "x");
      continue;
    }
    ASSERT_TRUE(held) << held.error().Message();
    const DWORD attrs = GetFileAttributesW(W(path).c_str());
    EXPECT_EQ(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
    EXPECT_EQ(box.Read("data/cache.db"), "");
    if (c.linked) {
      EXPECT_EQ(box.Read("elsewhere/precious"), "not the core's");
      // The core writing its cache now writes only its own file.
      HANDLE core = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
      ASSERT_NE(core, INVALID_HANDLE_VALUE) << GetLastError();
      DWORD put = 0;
      EXPECT_TRUE(WriteFile(core, "bolt", 4, &put, nullptr));
      CloseHandle(core);
      EXPECT_EQ(box.Read("elsewhere/precious"), "not the core's");
    }
  }
}

}  // namespace
