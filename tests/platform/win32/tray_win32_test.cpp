// The Windows tray kit's tooltip cut and icon decoding, directly.
#include "platform/win32/tray_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "app/icons.h"

namespace {

using platform::tray_win32::CutUtf16;
using platform::tray_win32::IconFromIco;
using platform::tray_win32::TipText;

// One input and its expected cut at four units. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct Cut {
  const char* name;
  std::wstring text;
  std::wstring want;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// bytes.
void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

class CutUtf16Test : public testing::TestWithParam<Cut> {};

// The limit counts UTF-16 units, not characters. "abc" plus an emoji is five units, and a cut at
// four would leave half a pair, so three remain; "ab" plus an emoji is exactly four and stays
// whole. A null inside the text ends it early.
TEST_P(CutUtf16Test, KeepsWholeCharactersWithinTheLimit) {
  EXPECT_EQ(CutUtf16(GetParam().text, 4), GetParam().want);
}

// U+1F600 takes two UTF-16 units: L"\xD83D\xDE00".
INSTANTIATE_TEST_SUITE_P(
    Cases, CutUtf16Test,
    testing::Values(Cut{"Empty", L"", L""}, Cut{"AtTheLimit", L"abcd", L"abcd"},
                    Cut{"OneOver", L"abcde", L"abcd"}, Cut{"Chinese", L"连接连接连", L"连接连接"},
                    Cut{"PairAcrossTheLimit", L"abc\xD83D\xDE00", L"abc"},
                    Cut{"PairEndingAtTheLimit", L"ab\xD83D\xDE00x", L"ab\xD83D\xDE00"},
                    Cut{"OnlyPairs", L"\xD83D\xDE00\xD83D\xDE00\xD83D\xDE00", L"\xD83D\xDE00\xD83D\xDE00"},
                    Cut{"EndsAtNul", std::wstring(L"a\0bc", 4), L"a"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit here is 127 units, which with the ending null fills the 128-unit szTip of
// NOTIFYICONDATAW.
TEST(TipText, FitsTheNotificationAreaAndReplacesBrokenBytes) {
  EXPECT_EQ(TipText("Tessevo · 未连接"), L"Tessevo \x00B7 \x672A\x8FDE\x63A5");
  // The "b" is written \x62 because a plain b after \xff would be read as another hex digit.
  EXPECT_EQ(TipText("a\xff\x62"), L"a\xFFFD\x62");  // "a", a byte that is no UTF-8, "b"

  // "Tessevo · " is 10 units and the body 116, together 126. The emoji needs two more, which makes
  // 128, so it is dropped whole and the text ends one unit short of the limit.
  std::string body;
  for (int i = 0; i < 116; ++i) body += "连";
  const std::wstring cut = TipText("Tessevo · " + body + "😀尾");
  EXPECT_EQ(cut.size(), 126u);  // 127 would end in half of the emoji
  EXPECT_EQ(cut, L"Tessevo \x00B7 " + std::wstring(116, L'\x8FDE'));
  EXPECT_EQ(TipText(std::string(300, 'x')), std::wstring(127, L'x'));
}

// Share of an icon's pixels within a few steps of a colour.
double shareOf(HICON icon, int size, BYTE r, BYTE g, BYTE b) {
  // GetIconInfo hands out copies of both bitmaps, which the caller must delete; that happens
  // before the row count is checked, so the early return leaks nothing.
  ICONINFO ii{};
  if (!GetIconInfo(icon, &ii)) return 0;
  std::vector<DWORD> px(static_cast<size_t>(size) * size);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = size;
  // A negative height asks for rows from the top down. At 32 bits per pixel rows need no padding,
  // so size * size DWORDs hold the image.
  bi.bmiHeader.biHeight = -size;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  HDC dc = CreateCompatibleDC(nullptr);
  const int rows = GetDIBits(dc, ii.hbmColor, 0, size, px.data(), &bi, DIB_RGB_COLORS);
  DeleteDC(dc);
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  if (rows != size) return 0;
  size_t n = 0;
  for (DWORD p : px) {
    // Blue is in the lowest byte, then green, then red. With the tolerance of 8, a wanted red of
    // 22 accepts 14 to 30, and a pixel counts only if all three channels fit.
    const int pb = p & 0xff, pg = (p >> 8) & 0xff, pr = (p >> 16) & 0xff;
    n += std::abs(pr - r) <= 8 && std::abs(pg - g) <= 8 && std::abs(pb - b) <= 8;
  }
  return static_cast<double>(n) / px.size();
}

// An icon without a colour bitmap is measured by its mask, which may be twice as high but is just
// as wide. A failed query gives 0, which matches no tested size.
int widthOf(HICON icon) {
  ICONINFO ii{};
  if (!GetIconInfo(icon, &ii)) return 0;
  BITMAP bm{};
  GetObjectW(ii.hbmColor != nullptr ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm);
  if (ii.hbmColor != nullptr) DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  return bm.bmWidth;
}

TEST(IconFromIco, DecodesTheBuiltInIconsAtEverySmallIconSize) {
  struct Case {
    std::string_view ico;
    BYTE r, g, b;
  };
  for (const Case& c : {Case{app::IconIdle(), 120, 120, 120}, Case{app::IconConnected(), 22, 128, 84}}) {
    // 16 to 32 are the small-icon sizes of 100 % to 200 % scaling; 20 is not in the file and is scaled.
    for (int size : {16, 20, 24, 32}) {
      HICON icon = IconFromIco(c.ico, size);
      ASSERT_NE(icon, nullptr) << size;
      EXPECT_EQ(widthOf(icon), size);
      // The share is taken over the whole square, including pixels outside the disc, so the bar is
      // well below 1.
      EXPECT_GT(shareOf(icon, size, c.r, c.g, c.b), 0.3) << "disc colour at " << size;
      DestroyIcon(icon);
    }
  }
}

// The icon is made for the notification area's DPI, not the log-on one: each scale gets its own
// size, and the built-in icon decodes at it.
TEST(IconSizeForDpi, FollowsTheScaleOfTheNotificationArea) {
  struct Case {
    UINT dpi;
    int size;
  } cases[] = {{96, 16}, {120, 20}, {144, 24}, {192, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(platform::tray_win32::IconSizeForDpi(c.dpi), c.size);
    HICON icon = IconFromIco(app::IconIdle(), platform::tray_win32::IconSizeForDpi(c.dpi));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(widthOf(icon), c.size);
    DestroyIcon(icon);
  }
  EXPECT_GE(platform::tray_win32::NotificationAreaDpi(), 96u);
}

// A little-endian ICO file whose one directory entry says what is given.
std::string icoWith(uint16_t type, uint32_t bytes, uint32_t offset, const std::string& data) {
  // The header takes 6 bytes and the one entry 16, so data starts at byte 22, the offset a sound
  // file gives. Nothing checks the arguments against data, which lets the tests write false
  // lengths and offsets.
  std::string f;
  // Low byte first: put32(235) appends EB 00 00 00.
  auto put16 = [&](uint16_t v) { f += static_cast<char>(v & 0xff), f += static_cast<char>(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put16(0);
  put16(type);
  put16(1);
  f += std::string{16, 16, 0, 0};
  put16(1);
  put16(32);
  put32(bytes);
  put32(offset);
  return f + data;
}

TEST(IconFromIco, RefusesBytesThatHoldNoImage) {
  const std::string_view idle = app::IconIdle();
  // Position and length belong to the built-in idle icon as it is now; if that icon changes, they
  // and the 235 in the cases below must change too.
  const std::string png(idle.substr(118, 235));  // the file's 16-pixel image
  struct Bad {
    const char* why;
    std::string bytes;
  };
  // The cases built with icoWith each differ from the sound file at the end in one respect. That
  // file is 22 + 235 = 257 bytes long, so an offset of 1022 or a length of 5000 points past its
  // end.
  const Bad cases[] = {
      {"empty", ""},
      {"not an icon", "GIF89a, not an icon at all"},
      {"directory cut short", std::string(idle.substr(0, 20))},
      {"a cursor file", icoWith(2, 235, 22, png)},
      {"image beyond the end", icoWith(1, 235, 22 + 1000, png)},
      {"image longer than the file", icoWith(1, 5000, 22, png)},
      {"empty image", icoWith(1, 0, 22, png)},
      {"image that is no picture", icoWith(1, 40, 22, std::string(40, '\x5a'))},
  };
  for (const Bad& c : cases) {
    HICON icon = IconFromIco(c.bytes, 16);
    EXPECT_EQ(icon, nullptr) << c.why;
    if (icon != nullptr) DestroyIcon(icon);
  }
  // The same image in a sound directory decodes, so the cases above fail for their own reason.
  HICON icon = IconFromIco(icoWith(1, 235, 22, png), 16);
  EXPECT_NE(icon, nullptr);
  if (icon != nullptr) DestroyIcon(icon);
}

}  // namespace
