#pragma once
// Host names as the node records take them: Xray gets them as a Reality
// target and server names, and share links and client documents carry them
// as the server name (sni) unchanged.
#include <string_view>

namespace velmora::schema {

// Labels of ASCII letters, digits, "-" and "_" (1 to 63 each, no "-" at
// either end) joined by single dots, 253 characters at most. An IPv4
// address has this form too; an IPv6 address, a trailing dot, a space or
// a Unicode name (give it as "xn--...") has not.
bool is_host_name(std::string_view text);

// A host name, optionally followed by ":" and a port from 1 to 65535
// written without leading zeros.
bool is_host_with_optional_port(std::string_view text);

}  // namespace velmora::schema
