#pragma once
// QR code images of share links, as PNG data URLs that the front-end can put
// straight into an <img>.

#include <string>
#include <string_view>

namespace velmora {

enum class QrErrorLevel { L, M, Q, H };

// "data:image/png;base64," and the standard base64 of a PNG of `content`:
// the smallest symbol version (from 1 up) that holds its encoding, black
// modules on white, `pixels_per_module` pixels a module and a quiet zone of
// `quiet_zone` modules. Empty content, content too long for any version, or
// any encoder failure gives empty text.
std::string qr_png_data_url(std::string_view content, QrErrorLevel level, int quiet_zone,
                            int pixels_per_module = 10);

}  // namespace velmora
