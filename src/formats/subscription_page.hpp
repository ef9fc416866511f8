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

// Times are shown on the panel's clock with its zone named.
std::string subscription_page(const SubscriptionPageFacts& facts);

// Why an address serves no subscription, as the person opening it is told.
enum class SubscriptionRefusal {
  Disabled,       // switched off by the operator
  TrafficUsedUp,  // over its traffic limit
  Expired,
  NoNode,       // nothing running to connect to
  UnknownLink,  // no subscription has this token
};

// The page a browser gets for a refused address: the reason and, when
// `support_contact` is not empty, whom to ask. It loads nothing (no script,
// style or image), so it reads the same under the page's policy and offline.
std::string refusal_page(SubscriptionRefusal why, std::string_view support_contact);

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
