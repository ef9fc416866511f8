#pragma once
// Who the client is, for per-client limits such as the login throttle. A
// peer among the trusted proxies forwards for someone else: the client is
// the right-most address of X-Forwarded-For that is not itself a trusted
// proxy. Any other peer is the client, whatever headers it sends.
#include <string>

#include "core/address_ranges.hpp"
#include "http/message.hpp"

namespace velmora::http {

std::string client_address(const std::string& peer, const HeaderList& headers, const AddressRanges& trusted);

}  // namespace velmora::http
