#pragma once
// The one way the panel installs Xray on a relay server: the installer is
// fetched to a private temporary file and run only when it is byte for byte
// the one whose SHA-256 the operator configured. A failed download, another
// digest or a failed installer print the reason on standard error and exit 1.
#include <string>
#include <string_view>

namespace velmora {

// Script lines (each ending with a line feed) indented by `indent`, with
// the URL and the digest as quoted shell words.
std::string checked_xray_install(std::string_view installer_url, std::string_view installer_sha256,
                                 std::string_view indent);

}  // namespace velmora
