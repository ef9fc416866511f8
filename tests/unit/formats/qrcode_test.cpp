// QR code images are checked the way a client sees them: the PNG is decoded
// by a real QR reader (zbarimg, Debian's zbar-tools) back to the link, and its
// pixels are read back with libpng for geometry and colours.

#include "formats/qrcode.hpp"

#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "security/base64.hpp"
#include "formats/link_service.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// Each case starts from text or a generated link, has a data URL built for it, and lets png_of cut
// that back to PNG bytes. From there zbar_decode answers what a reader gets out of the image,
// while read_gray unpacks the pixels that dark and expect_finder_at sample in module coordinates.
// The helpers report trouble through their return value, an empty string, nullopt or a bracketed
// message, so a broken image shows up as a mismatch in the calling test.
constexpr std::string_view kPrefix = "data:image/png;base64,";

// The PNG bytes of a data URL; fails the test when the form is wrong.
std::string png_of(const std::string& data_url) {
  EXPECT_EQ(data_url.substr(0, kPrefix.size()), kPrefix);
  // The EXPECT above does not stop the function, and substr throws when its start lies past the
  // end. Clamping turns a URL shorter than the 22-character prefix into an empty payload.
  const auto png = security::base64_decode(data_url.substr(std::min(kPrefix.size(), data_url.size())));
  EXPECT_TRUE(png.has_value()) << "payload is not standard padded base64";
  if (!png) return {};
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  return *png;
}

// Eight-bit grey pixels, row after row without padding. The accessor checks no bounds, so callers
// must compare the size first.
struct Gray {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

std::optional<Gray> read_gray(const std::string& png) {
  // libpng's simplified API wants the struct zeroed and its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // The format must be chosen between the two read calls: it makes libpng convert to one byte per
  // pixel, and PNG_IMAGE_SIZE depends on it.
  image.format = PNG_FORMAT_GRAY;
  Gray out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is what Gray::at counts on.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// zbarimg's reading of the image (its trailing line feed removed).
std::string zbar_decode(const std::string& png) {
  // Declared first so that the directory stays in scope until zbarimg has exited.
  test::TempDir dir;
  const auto file = dir.path() / "code.png";
  test::write_file(file, png);
  // The order of the -S options matters: all symbologies go off, then QR alone comes back on. With
  // --raw the text is printed without its symbology name in front.
  const std::string command = "zbarimg --nodbus --raw -q -Sdisable -Sqrcode.enable '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "<cannot run zbarimg>";
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives the wait status, not the bare exit code: a shell that cannot find zbarimg exits
  // with 127, which is reported here as 32512.
  const int status = pclose(pipe);
  if (status != 0) return "<zbarimg failed with status " + std::to_string(status) + ": is zbar-tools installed?>";
  // Only one line feed goes, so a text ending in its own line feed would keep it.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrCode, DecodesBackToTheText) {
  const LinkService links("www.microsoft.com");
  Node node;
  node.listen_port = 31443;
  node.reality_dest = "www.apple.com:443";
  node.reality_public_key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA";
  node.reality_short_id = "6ba85179e30d4fc2";
  Server server;
  server.ip = "203.0.113.10";
  Subscriber chinese;
  chinese.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  chinese.name = "张三的手机 📱";
  Subscriber short_name = chinese;
  short_name.name = "中";

  const std::string node_link = links.generate_vless_link(
      "b831381d-6324-4d53-ad4f-8cda48b30811", "203.0.113.10", 443, "香港 01", NodeProtocol::VLESS_REALITY,
      node.reality_public_key, node.reality_short_id, "www.apple.com");
  struct Case {
    const char* why;
    std::string text;
    bool subscriber_variant;
  };
  const Case cases[] = {
      {"node link", node_link, false},
      {"TLS-WS node link",
       links.generate_vless_link("u", "198.51.100.7", 2053, "WS", NodeProtocol::VLESS_TLS_WS, std::nullopt,
                                 std::nullopt, std::nullopt),
       false},
      {"subscriber link with a Chinese name", links.generate_subscriber_link(chinese, node, server), true},
      {"subscriber link with a one-character name", links.generate_subscriber_link(short_name, node, server), true},
      {"mixed digits, capitals and bytes", "12345678901234567890ABCDEFGHIJKLMNOP/xyz 中", false},
  };
  for (const auto& c : cases) {
    const std::string url = c.subscriber_variant ? LinkService::generate_subscriber_qrcode(c.text)
                                                 : LinkService::generate_qrcode(c.text);
    // The failure texts of zbar_decode differ from each case's text, so a missing tool fails the
    // comparison instead of passing unnoticed.
    EXPECT_EQ(zbar_decode(png_of(url)), c.text) << c.why;
  }
}

// Dark when the module at (mx, my) of the symbol is dark, sampled at the
// centre of its 10x10 block.
bool dark(const Gray& img, int quiet, int mx, int my) {
  // With a quiet zone of 4, module 0 is sampled at pixel (4 + 0) * 10 + 5 = 45, the middle of
  // pixels 40 to 49.
  return img.at(static_cast<std::uint32_t>((quiet + mx) * 10 + 5), static_cast<std::uint32_t>((quiet + my) * 10 + 5)) == 0;
}

void expect_finder_at(const Gray& img, int quiet, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      // The distance from the centre in square rings: 0 and 1 form the dark 3x3 core, 2 is the
      // light ring, 3 the dark outer frame.
      const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
      EXPECT_EQ(dark(img, quiet, left + x, top + y), ring != 2) << "finder at " << left << "," << top;
    }
  }
}

TEST(QrCode, GeometryAndColours) {
  struct Case {
    const char* why;
    std::string text;
    bool subscriber_variant;
    int modules;  // 17 + 4 * version
    int quiet;
  };
  const Case cases[] = {
      {"version 1, level L", "HELLO", false, 21, 4},
      {"version 1, level M", "HELLO", true, 21, 5},
      {"100 bytes: version 5 at L", std::string(100, 'a'), false, 37, 4},
      {"100 bytes: version 6 at M", std::string(100, 'a'), true, 41, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string url = c.subscriber_variant ? LinkService::generate_subscriber_qrcode(c.text)
                                                 : LinkService::generate_qrcode(c.text);
    const auto img = read_gray(png_of(url));
    ASSERT_TRUE(img.has_value());
    // HELLO at level L gives (21 + 2 * 4) * 10 = 290 pixels; the subscriber variant's wider margin
    // makes it 310.
    const auto side = static_cast<std::uint32_t>((c.modules + 2 * c.quiet) * 10);
    // These must be fatal, as the loops below index the pixels by the expected side.
    ASSERT_EQ(img->width, side);
    ASSERT_EQ(img->height, side);

    // Black on white only, whole 10x10 blocks, white quiet zone.
    bool two_colours = true, uniform_blocks = true, white_border = true;
    const auto border = static_cast<std::uint32_t>(c.quiet * 10);
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        const std::uint8_t p = img->at(x, y);
        two_colours &= p == 0 || p == 255;
        // Compares with the top-left pixel of the same block: x = 47 looks at 40.
        uniform_blocks &= p == img->at(x - x % 10, y - y % 10);
        if (x < border || y < border || x >= side - border || y >= side - border) white_border &= p == 255;
      }
    }
    EXPECT_TRUE(two_colours);
    EXPECT_TRUE(uniform_blocks);
    EXPECT_TRUE(white_border);
    expect_finder_at(*img, c.quiet, 0, 0);
    // A finder is 7 modules wide, so in a 21-module symbol the far ones begin at module 14. The
    // bottom right corner has none.
    expect_finder_at(*img, c.quiet, c.modules - 7, 0);
    expect_finder_at(*img, c.quiet, 0, c.modules - 7);
    EXPECT_EQ(zbar_decode(png_of(url)), c.text);
  }
}

TEST(QrCode, EmptyTextOrTooLongGivesEmptyText) {
  EXPECT_EQ(LinkService::generate_qrcode(""), "");
  EXPECT_EQ(LinkService::generate_subscriber_qrcode(""), "");
  // Version 40 holds 2953 bytes at level L and 2331 at level M.
  const auto largest = read_gray(png_of(LinkService::generate_qrcode(std::string(2953, 'a'))));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->width, (177u + 8u) * 10u);
  EXPECT_EQ(LinkService::generate_qrcode(std::string(2954, 'a')), "");
  EXPECT_NE(LinkService::generate_subscriber_qrcode(std::string(2331, 'a')), "");
  EXPECT_EQ(LinkService::generate_subscriber_qrcode(std::string(2332, 'a')), "");
}

TEST(QrCode, TextWithNulIsEncodedWhole) {
  // The string API of the QR library would stop at the NUL.
  const std::string text("a\0b", 3);
  // The explicit length 3 keeps the NUL in the text, and zbar_decode appends by byte count, so it
  // survives the way back too.
  EXPECT_EQ(zbar_decode(png_of(qr_png_data_url(text, QrErrorLevel::L, 4))), text);
}

}  // namespace
}  // namespace velmora
