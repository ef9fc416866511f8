#pragma once
// Reads back a QR code the panel made, with zbarimg.
#include <string>

namespace velmora::test {

// The text of the QR code in a "data:image/png;base64,..." URL, or a marker
// text when it is not one.
std::string decode_qr(const std::string& data_url);

}  // namespace velmora::test
