#include "formats/qrcode.hpp"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "security/base64.hpp"

namespace velmora {
namespace {

QRecLevel to_qrencode(QrErrorLevel level) {
  switch (level) {
    case QrErrorLevel::L: return QR_ECLEVEL_L;
    case QrErrorLevel::M: return QR_ECLEVEL_M;
    case QrErrorLevel::Q: return QR_ECLEVEL_Q;
    case QrErrorLevel::H: return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_L;
}

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

struct QrInputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};

bool is_ascii_without_nul(std::string_view text) {
  for (const char c : text) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Version 1 is the floor; the library grows it to the smallest that fits.
std::unique_ptr<QRcode, QrFree> encode(std::string_view content, QrErrorLevel level) {
  if (is_ascii_without_nul(content)) {
    // The string API mixes numeric/alphanumeric/8-bit segments for the
    // shortest symbol.
    const std::string text(content);
    return std::unique_ptr<QRcode, QrFree>(QRcode_encodeString(text.c_str(), 1, to_qrencode(level), QR_MODE_8, 1));
  }
  // Other text goes as one 8-bit segment. Non-ASCII gets the UTF-8 ECI
  // designator (26): without it scanners guess the byte charset, and short
  // Chinese names come out as Shift JIS mojibake.
  std::unique_ptr<QRinput, QrInputFree> input(QRinput_new2(1, to_qrencode(level)));
  if (!input) return nullptr;
  const bool ascii = std::all_of(content.begin(), content.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && QRinput_appendECIheader(input.get(), 26) != 0) return nullptr;
  if (QRinput_append(input.get(), QR_MODE_8, static_cast<int>(content.size()),
                     reinterpret_cast<const unsigned char*>(content.data())) != 0) {
    return nullptr;
  }
  return std::unique_ptr<QRcode, QrFree>(QRcode_encodeInput(input.get()));
}

// libpng's simplified API reports errors by return value, so no setjmp is
// needed around C++ objects.
std::string write_gray_png(const std::vector<std::uint8_t>& pixels, std::uint32_t side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), static_cast<png_int_32>(side), nullptr)) {
    png_image_free(&image);
    return {};
  }
  std::string png(size, '\0');
  image.opaque = nullptr;
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), static_cast<png_int_32>(side),
                                 nullptr)) {
    png_image_free(&image);
    return {};
  }
  png.resize(size);
  return png;
}

}  // namespace

std::string qr_png_data_url(std::string_view content, QrErrorLevel level, int quiet_zone, int pixels_per_module) {
  // 7089 digits is the most any QR symbol holds.
  if (content.empty() || content.size() > 7089 || quiet_zone < 0 || quiet_zone > 100 || pixels_per_module <= 0 ||
      pixels_per_module > 100) {
    return {};
  }
  try {
    const auto code = encode(content, level);
    if (!code) return {};
    const std::uint32_t modules = static_cast<std::uint32_t>(code->width) + 2 * static_cast<std::uint32_t>(quiet_zone);
    const std::uint32_t side = modules * static_cast<std::uint32_t>(pixels_per_module);
    if (side == 0 || side > 100000) return {};
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 0xFF);
    for (int y = 0; y < code->width; ++y) {
      for (int x = 0; x < code->width; ++x) {
        // Bit 0 of each module byte is the colour (1 = dark); the rest is
        // the library's bookkeeping.
        if ((code->data[y * code->width + x] & 1) == 0) continue;
        const std::size_t top = static_cast<std::size_t>(y + quiet_zone) * pixels_per_module;
        const std::size_t left = static_cast<std::size_t>(x + quiet_zone) * pixels_per_module;
        for (int dy = 0; dy < pixels_per_module; ++dy) {
          std::uint8_t* row = pixels.data() + (top + dy) * side + left;
          std::fill(row, row + pixels_per_module, std::uint8_t{0});
        }
      }
    }
    const std::string png = write_gray_png(pixels, side);
    if (png.empty()) return {};
    return "data:image/png;base64," + security::base64_encode(png);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace velmora
