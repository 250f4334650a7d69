// Reading the clipboard: the text another program put there is read only within its block, whether
// or not that program ended it with a null.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/clipboard.h"

namespace {

// Puts units UTF-16 units of text on the clipboard in a block of exactly that size; false when
// this system gives no clipboard.
bool putRaw(const std::wstring& units) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, units.size() * sizeof(wchar_t));
  if (block == nullptr) {
    CloseClipboard();
    return false;
  }
  std::memcpy(GlobalLock(block), units.data(), units.size() * sizeof(wchar_t));
  GlobalUnlock(block);
  const bool put = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  if (!put) GlobalFree(block);
  CloseClipboard();
  return put;
}

// The size of the block on the clipboard, in UTF-16 units; the system may round it up.
size_t blockUnits() {
  if (!OpenClipboard(nullptr)) return 0;
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  const size_t units = h != nullptr ? GlobalSize(h) / sizeof(wchar_t) : 0;
  CloseClipboard();
  return units;
}

TEST(Clipboard, TextEndsWithinItsBlock) {
  struct Case {
    std::wstring block;
    std::string want;
    bool exact;  // false: the block ends without a null; a system may end it early with one of its own
  };
  const std::vector<Case> cases = {
      {std::wstring(L"vless://x@h?a=b") + L'\0', "vless://x@h?a=b", true},
      {std::wstring(L"abc\0def", 7), "abc", true},
      {std::wstring(4099, L'A'), std::string(4099, 'A'), false},
  };
  for (const Case& c : cases) {
    if (!putRaw(c.block)) GTEST_SKIP() << "no clipboard here";
    auto got = platform::ClipboardText();
    ASSERT_TRUE(got) << got.error().Message();
    const std::string& text = *got;
    if (c.exact) {
      EXPECT_EQ(text, c.want);
    } else {
      EXPECT_EQ(text.find_first_not_of('A'), std::string::npos) << "nothing from behind the block";
      EXPECT_LE(text.size(), std::min(c.want.size(), blockUnits()));
    }
  }
}

}  // namespace
