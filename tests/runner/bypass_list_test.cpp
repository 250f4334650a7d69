// The bypass list file: its header, and how its lines become program names.
#include <gtest/gtest.h>

#include "base/files.h"
#include "runner/bypass_list.h"
#include "support/sandbox.h"

namespace {

using runner::LoadBypassFile;
using runner::ParseBypassList;

TEST(BypassFile, NewFileGetsTheHeaderAndAnExistingOneIsNeverTouched) {
  testing_support::Sandbox box;
  const std::string path = box / "bypass.txt";
  runner::EnsureBypassFile(path);
  const std::string header = box.Read("bypass.txt");
  EXPECT_EQ(header,
            "# Tessevo\xEF\xBC\x9A不走 VPN 的程序（每行一个程序名，保存后几秒内自动重新连接生效）\n"
            "# 例：直播伴侣.exe\xE3\x80\x80（Windows 写 .exe 文件名；Mac 写程序名，如 WeChat）\n"
            "# 大小写要和程序名完全一样。\n"
            "# 以 # 开头的行是说明，不生效。\n");
  // The file is written without a byte order mark, though the parser accepts one.
  EXPECT_FALSE(header.starts_with("\xEF\xBB\xBF"));
#ifndef _WIN32
  EXPECT_EQ(base::FileMode(path), 0600);
#endif
  EXPECT_TRUE(LoadBypassFile(path).empty()) << "the header alone names no program";

  box.Write("bypass.txt", "");
  runner::EnsureBypassFile(path);
  // Existence decides, not content, so a user who empties the file doesn't get the header back.
  EXPECT_EQ(box.Read("bypass.txt"), "") << "an existing file, even an empty one, stays as it is";
  EXPECT_TRUE(LoadBypassFile(box / "missing.txt").empty());
}

TEST(BypassFile, LinesToNames) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Names are trimmed at both ends, wide and no-break spaces included, and repeats are dropped
  // with the first one's place kept; case matters, so A.exe and a.exe both stay. A # starts a
  // comment only as the first character after leading blanks. Only a line feed ends a line: a
  // carriage return inside one is removed, which joins one.exe and two.exe into a single name.
  const Case cases[] = {
      {"  obs64.exe \t\n\n# comment\n   # indented comment\n", {"obs64.exe"}},
      {"name.exe # not a comment\n", {"name.exe # not a comment"}},
      {"A.exe\na.exe\nA.exe\n", {"A.exe", "a.exe"}},
      {"\xEF\xBB\xBF" "first.exe\r\nsecond.exe\r\n", {"first.exe", "second.exe"}},
      {"one.exe\rtwo.exe\n", {"one.exetwo.exe"}},
      {"\xE3\x80\x80直播伴侣.exe\xC2\xA0\n", {"直播伴侣.exe"}},
      {"last-without-newline.exe", {"last-without-newline.exe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBypassList(c.text), c.want) << c.text;
}

}  // namespace
