/*
 * Walks the directory of each ICO file in memory and follows every entry to its PNG, checking that
 * both state the same size, and that the two icons differ.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "app/icons.h"

namespace {

uint32_t le32(std::string_view s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
uint32_t be32(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Each icon is an ICO file of seven 32-bit PNG images, 16 to 256 pixels square.
TEST(Icons, SevenPngSizesEach) {
  for (std::string_view ico : {app::IconConnected(), app::IconIdle()}) {
    ASSERT_GE(ico.size(), 6u + 16 * 7);
    // The explicit length 4 matters: the literal starts with a zero byte, so a view made without
    // it would be empty.
    EXPECT_EQ(ico.substr(0, 4), std::string_view("\0\0\1\0", 4));
    ASSERT_EQ(static_cast<unsigned char>(ico[4]), 7);
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (int i = 0; i < 7; ++i) {
      const size_t e = 6 + 16 * i;
      // One byte cannot hold 256, so the format writes that width as 0.
      const int dim = static_cast<unsigned char>(ico[e]) == 0 ? 256 : static_cast<unsigned char>(ico[e]);
      EXPECT_EQ(dim, sizes[i]);
      EXPECT_EQ(static_cast<unsigned char>(ico[e + 6]), 32);  // bits per pixel
      const uint32_t size = le32(ico, e + 8), offset = le32(ico, e + 12);
      ASSERT_LE(offset + size, ico.size());
      const std::string_view png = ico.substr(offset, size);
      EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
      // The 8 signature bytes, a 4-byte chunk length and the 4-byte chunk type put the width at
      // offset 16.
      EXPECT_EQ(be32(png, 16), uint32_t(sizes[i]));  // IHDR width
      EXPECT_EQ(be32(png, 20), uint32_t(sizes[i]));  // IHDR height
      EXPECT_EQ(png[25], 6);                         // RGBA
    }
  }
  EXPECT_NE(app::IconConnected(), app::IconIdle());
}

}  // namespace
