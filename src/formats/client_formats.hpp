#pragma once
// Which subscription format a proxy client gets when it does not ask for
// one: read from its User-Agent with one table of product names.
#include <string_view>

#include "domain/enums.hpp"

namespace velmora {

// The format for a client that sends `user_agent` and no explicit choice:
// the first rule whose product name begins a word of it (letter case
// ignored), else the base64 list.
SubscriptionFormat format_for_client(std::string_view user_agent);

}  // namespace velmora
