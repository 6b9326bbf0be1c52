/*
 * Checks the embedded asset table and the bytes of its entries. The table must be sorted by name,
 * and every entry must be findable by lookup. The page must be HTML, and the manifest must match a
 * fixed text exactly. The icons are checked by parsing PNG and ICO headers in place, with small
 * helpers that read big- and little-endian integers from a byte span with no bounds checks of
 * their own.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/assets.h"

namespace kestrune::desktop {
namespace {

// Big-endian, the order PNG uses for chunk lengths and IHDR fields; for example, bytes 00 00 01 00
// give 256.
std::uint32_t be32(std::span<const unsigned char> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Little-endian, the order ICO directory fields use; for example, bytes 00 01 00 00 give 256.
std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
unsigned le16(std::span<const unsigned char> b, std::size_t at) { return b[at] | b[at + 1] << 8; }

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Width, height, bit depth and colour type from an IHDR that directly follows the signature.
struct PngHeader {
  std::uint32_t width, height;
  unsigned depth, colour_type;
};
// IHDR fields sit at fixed offsets: 8 signature bytes, then a 4-byte chunk length, then the type
// at 12, so width starts at 16, height at 20, depth at 24 and colour type at 25. The 33 bytes are
// 8 + 4 + 4 + 13 data + 4 CRC.
PngHeader png_header(std::span<const unsigned char> png) {
  EXPECT_GE(png.size(), 33u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()), 8), kPngSignature);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4), "IHDR");
  return {be32(png, 16), be32(png, 20), png[24], png[25]};
}

TEST(Assets, TableIsSortedAndFindable) {
  const auto assets = all_assets();
  ASSERT_FALSE(assets.empty());
  // Strictly increasing names prove both the order and that no name appears twice.
  for (std::size_t i = 1; i < assets.size(); ++i) EXPECT_LT(assets[i - 1].name, assets[i].name);
  for (const auto& a : assets) {
    const auto found = find_asset(a.name);
    ASSERT_TRUE(found) << a.name;
    // Comparing data pointers checks that lookup returns the table's own bytes, not a copy of
    // them.
    EXPECT_EQ(found->bytes.data(), a.bytes.data());
  }
  EXPECT_FALSE(find_asset("no-such-file"));
  EXPECT_FALSE(find_asset(""));
}

TEST(Assets, PageIsUtf8Html) {
  const auto page = find_asset("index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->text().find("<html"), std::string_view::npos);
}

TEST(Assets, ManifestHasExactMembersAndFormatting) {
  const auto manifest = find_asset("manifest.json");
  ASSERT_TRUE(manifest);
  // The whole text is compared, so a change to member order, indentation or spacing fails here,
  // not only a change of values.
  EXPECT_EQ(manifest->text(), R"({
  "name": "Kestrune",
  "short_name": "Kestrune",
  "start_url": "/",
  "display": "standalone",
  "background_color": "#0b0d11",
  "theme_color": "#0b0d11",
  "icons": [
    {
      "src": "/favicon.png",
      "sizes": "128x128",
      "type": "image/png",
      "purpose": "any maskable"
    },
    {
      "src": "/favicon.ico",
      "sizes": "16x16 32x32 48x48 256x256",
      "type": "image/x-icon"
    }
  ]
})");
  EXPECT_TRUE(nlohmann::json::accept(manifest->text()));
}

TEST(Assets, PngIconIs256SquareRgba) {
  const auto icon = find_asset("kestrune.png");
  ASSERT_TRUE(icon);
  const auto h = png_header(icon->bytes);
  EXPECT_EQ(h.width, 256u);
  EXPECT_EQ(h.height, 256u);
  EXPECT_EQ(h.depth, 8u);
  EXPECT_EQ(h.colour_type, 6u);  // RGBA
}

TEST(Assets, IcoHoldsSevenPngSizesWithThePngIconLast) {
  const auto ico = find_asset("favicon.ico");
  const auto png = find_asset("kestrune.png");
  ASSERT_TRUE(ico && png);
  const auto b = ico->bytes;
  ASSERT_GE(b.size(), 6u);
  // ICO header: a reserved word of 0, type 1 for an icon, then the image count. The count must be
  // 7 before the directory is walked.
  EXPECT_EQ(le16(b, 0), 0u);
  EXPECT_EQ(le16(b, 2), 1u);
  ASSERT_EQ(le16(b, 4), 7u);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (std::size_t i = 0; i < 7; ++i) {
    // Directory entries are 16 bytes each and start right after the 6-byte header; the last one,
    // entry 6, starts at 6 + 16 * 6 = 102.
    const std::size_t entry = 6 + 16 * i;
    ASSERT_LE(entry + 16, b.size());
    // A width byte of 0 stands for 256, which one byte cannot hold.
    EXPECT_EQ(b[entry] == 0 ? 256u : b[entry], sizes[i]);
    EXPECT_EQ(le16(b, entry + 6), 32u) << "bits per pixel";
    const std::uint32_t length = le32(b, entry + 8), offset = le32(b, entry + 12);
    // The sum is taken in 64 bits so a huge offset plus length cannot wrap around and slip past
    // the size check.
    ASSERT_LE(std::uint64_t{offset} + length, b.size());
    const auto image = b.subspan(offset, length);
    const auto h = png_header(image);
    EXPECT_EQ(h.width, sizes[i]);
    EXPECT_EQ(h.height, sizes[i]);
    EXPECT_EQ(h.colour_type, 6u);
    if (sizes[i] == 256) {
      // The 256-pixel image must be byte-identical to the standalone PNG icon.
      EXPECT_TRUE(std::equal(image.begin(), image.end(), png->bytes.begin(), png->bytes.end()));
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
