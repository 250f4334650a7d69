// Reading the clipboard: the text another program put there is read only within its block, whether
// or not that program ended it with a null.
#include <windows.h>

#include <gtest/gtest.h>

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

TEST(Clipboard, TextEndsWithinItsBlock) {
  struct Case {
    std::wstring block;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::wstring(L"vless://x@h?a=b") + L'\0', "vless://x@h?a=b"},
      {std::wstring(4099, L'A'), std::string(4099, 'A')},  // no null at all
      {std::wstring(L"abc\0def", 7), "abc"},
  };
  for (const Case& c : cases) {
    if (!putRaw(c.block)) GTEST_SKIP() << "no clipboard here";
    auto got = platform::ClipboardText();
    ASSERT_TRUE(got) << got.error().Message();
    const std::string& text = *got;
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
