#pragma once
// The page a person sees who opens a subscription address in a browser: the
// subscription's usage and expiry, its address with a copy button and a QR
// code, and buttons that hand it to the common proxy clients. The page runs
// under a policy that allows only the panel's own script and style, which
// are served beside it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/datetime.hpp"

namespace velmora {

struct SubscriptionPageFacts {
  std::string name;
  std::int64_t used = 0;   // bytes
  std::int64_t total = 0;  // bytes; 0: no limit
  std::optional<DateTime> expire_at;
  std::string address;  // the subscription's full address, without a query
};

std::string subscription_page(const SubscriptionPageFacts& facts);

// Where the page finds its script and style, and what they hold.
inline constexpr std::string_view kSubscriptionPageScriptPath = "/api/subscribe/assets/page.js";
inline constexpr std::string_view kSubscriptionPageStylePath = "/api/subscribe/assets/page.css";
std::string_view subscription_page_script();
std::string_view subscription_page_style();

// The Content-Security-Policy the page is served with.
inline constexpr const char* kSubscriptionPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace velmora
