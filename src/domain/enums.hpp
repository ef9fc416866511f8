/*
 * Ties each enumeration to its texts through a constexpr table and converts in both directions by
 * searching it. The function templates at the end work for any enumeration whose EnumInfo
 * specialisation has `members`. enum_value and enum_from_value deal in the API's text; enum_stored
 * and enum_from_stored deal in the database's, which the flag stored_as_value selects. Unknown
 * input yields an empty text or nullopt rather than an exception, so callers must check for it.
 */
#pragma once
// The enumerations of the stored rows. Each member has a NAME (what the
// database holds) and a lower-case value (what the API exchanges);
// SubscriberStatus is stored by its value.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// One table row. The views point at string literals, so texts returned from a table stay valid for
// the whole run.
template <class E>
struct EnumMember {
  E member;
  std::string_view name;
  std::string_view value;
};

// Specialised per enumeration: `members` and `stored_as_value`.
template <class E>
struct EnumInfo;

// A new member in any of these enumerations also needs a row in its table; without one it still
// compiles, but enum_value and enum_name return an empty text for it.
enum class CustomerType { LIVE, SHORT_VIDEO, OTHER };
// Scoped enumerations let ERROR, UNKNOWN and EXPIRED appear in several types without clashing.
enum class SSLStatus { NONE, PENDING, VALID, EXPIRED, ERROR };
enum class NodeProtocol { VLESS_REALITY, VLESS_TLS_WS };
enum class NodeStatus { RUNNING, STOPPED, ERROR, DEPLOYING, UNKNOWN };
enum class ServerStatus { ONLINE, OFFLINE, UNKNOWN, ERROR };
enum class Socks5Status { AVAILABLE, UNAVAILABLE, UNKNOWN };
enum class SubscriberStatus { ACTIVE, DISABLED, EXPIRED, TRAFFIC_EXCEEDED };
enum class LogAction { CREATE, UPDATE, DELETE, DEPLOY, START, STOP, TEST, LOGIN };
enum class LogTargetType { CUSTOMER, SERVER, SOCKS5, DOMAIN, NODE, SYSTEM };
// What a public subscription answers with: the base64 list of links, a
// Clash (mihomo) document or a sing-box document.
enum class SubscriptionFormat { BASE64, CLASH, SINGBOX };

template <> struct EnumInfo<SubscriptionFormat> {
  // The flag is set here too, so enum_stored gives "clash" and not "CLASH".
  static constexpr bool stored_as_value = true;
  // The size must equal the number of rows. Too many rows do not compile; too few leave a trailing
  // row with empty texts and the enumerator of value 0, which an empty input would then match. The
  // outer braces are for std::array, the inner ones for the array inside it.
  static constexpr std::array<EnumMember<SubscriptionFormat>, 3> members{{
      {SubscriptionFormat::BASE64, "BASE64", "base64"},
      {SubscriptionFormat::CLASH, "CLASH", "clash"},
      {SubscriptionFormat::SINGBOX, "SINGBOX", "singbox"},
  }};
};
// The step of a traffic history: sums per hour or per day.
enum class HistoryStep { HOUR, DAY };

template <> struct EnumInfo<HistoryStep> {
  // Stored text is the value, "hour" or "day".
  static constexpr bool stored_as_value = true;
  static constexpr std::array<EnumMember<HistoryStep>, 2> members{{
      {HistoryStep::HOUR, "HOUR", "hour"},
      {HistoryStep::DAY, "DAY", "day"},
  }};
};
template <> struct EnumInfo<CustomerType> {
  // With false the name is the stored text: SHORT_VIDEO is held as "SHORT_VIDEO" and exchanged as
  // "short_video". Renaming the text in the name column would leave existing rows unreadable to
  // enum_from_stored.
  static constexpr bool stored_as_value = false;
  static constexpr std::array<EnumMember<CustomerType>, 3> members{{
      {CustomerType::LIVE, "LIVE", "live"},
      {CustomerType::SHORT_VIDEO, "SHORT_VIDEO", "short_video"},
      {CustomerType::OTHER, "OTHER", "other"},
  }};
};
template <> struct EnumInfo<SSLStatus> {
  static constexpr bool stored_as_value = false;
  static constexpr std::array<EnumMember<SSLStatus>, 5> members{{
      {SSLStatus::NONE, "NONE", "none"},
      {SSLStatus::PENDING, "PENDING", "pending"},
      {SSLStatus::VALID, "VALID", "valid"},
      {SSLStatus::EXPIRED, "EXPIRED", "expired"},
      {SSLStatus::ERROR, "ERROR", "error"},
  }};
};
template <> struct EnumInfo<NodeProtocol> {
  static constexpr bool stored_as_value = false;
  // The values use hyphens where the names have underscores, so lower-casing a name does not give
  // its value; the table has to be consulted.
  static constexpr std::array<EnumMember<NodeProtocol>, 2> members{{
      {NodeProtocol::VLESS_REALITY, "VLESS_REALITY", "vless-reality"},
      {NodeProtocol::VLESS_TLS_WS, "VLESS_TLS_WS", "vless-tls-ws"},
  }};
};
template <> struct EnumInfo<NodeStatus> {
  static constexpr bool stored_as_value = false;
  // Rows are found by member, not by position, so their order has no effect on the result.
  static constexpr std::array<EnumMember<NodeStatus>, 5> members{{
      {NodeStatus::RUNNING, "RUNNING", "running"},
      {NodeStatus::STOPPED, "STOPPED", "stopped"},
      {NodeStatus::ERROR, "ERROR", "error"},
      {NodeStatus::DEPLOYING, "DEPLOYING", "deploying"},
      {NodeStatus::UNKNOWN, "UNKNOWN", "unknown"},
  }};
};
template <> struct EnumInfo<ServerStatus> {
  static constexpr bool stored_as_value = false;
  static constexpr std::array<EnumMember<ServerStatus>, 4> members{{
      {ServerStatus::ONLINE, "ONLINE", "online"},
      {ServerStatus::OFFLINE, "OFFLINE", "offline"},
      {ServerStatus::UNKNOWN, "UNKNOWN", "unknown"},
      {ServerStatus::ERROR, "ERROR", "error"},
  }};
};
template <> struct EnumInfo<Socks5Status> {
  static constexpr bool stored_as_value = false;
  static constexpr std::array<EnumMember<Socks5Status>, 3> members{{
      {Socks5Status::AVAILABLE, "AVAILABLE", "available"},
      {Socks5Status::UNAVAILABLE, "UNAVAILABLE", "unavailable"},
      {Socks5Status::UNKNOWN, "UNKNOWN", "unknown"},
  }};
};
template <> struct EnumInfo<SubscriberStatus> {
  // Stored by value, so a query must compare with "active"; the text "ACTIVE" is not recognised by
  // enum_from_stored.
  static constexpr bool stored_as_value = true;
  static constexpr std::array<EnumMember<SubscriberStatus>, 4> members{{
      {SubscriberStatus::ACTIVE, "ACTIVE", "active"},
      {SubscriberStatus::DISABLED, "DISABLED", "disabled"},
      {SubscriberStatus::EXPIRED, "EXPIRED", "expired"},
      {SubscriberStatus::TRAFFIC_EXCEEDED, "TRAFFIC_EXCEEDED", "traffic_exceeded"},
  }};
};
template <> struct EnumInfo<LogAction> {
  static constexpr bool stored_as_value = false;
  // Eight rows, two to a line; the size counts rows, not lines.
  static constexpr std::array<EnumMember<LogAction>, 8> members{{
      {LogAction::CREATE, "CREATE", "create"}, {LogAction::UPDATE, "UPDATE", "update"},
      {LogAction::DELETE, "DELETE", "delete"}, {LogAction::DEPLOY, "DEPLOY", "deploy"},
      {LogAction::START, "START", "start"},    {LogAction::STOP, "STOP", "stop"},
      {LogAction::TEST, "TEST", "test"},       {LogAction::LOGIN, "LOGIN", "login"},
  }};
};
template <> struct EnumInfo<LogTargetType> {
  static constexpr bool stored_as_value = false;
  static constexpr std::array<EnumMember<LogTargetType>, 6> members{{
      {LogTargetType::CUSTOMER, "CUSTOMER", "customer"}, {LogTargetType::SERVER, "SERVER", "server"},
      {LogTargetType::SOCKS5, "SOCKS5", "socks5"},       {LogTargetType::DOMAIN, "DOMAIN", "domain"},
      {LogTargetType::NODE, "NODE", "node"},             {LogTargetType::SYSTEM, "SYSTEM", "system"},
  }};
};

// For an enumeration without a specialisation, EnumInfo is incomplete and the constraint fails at
// the call, not deep inside a template. It does not test stored_as_value, which the stored-text
// functions need as well.
template <class E>
concept StoredEnum = requires { EnumInfo<E>::members; };

template <StoredEnum E>
std::string_view enum_value(E e) {
  for (const auto& m : EnumInfo<E>::members)
    if (m.member == e) return m.value;
  // Reached only by a member without a row or a number cast to the enumeration.
  return {};
}

template <StoredEnum E>
std::string_view enum_name(E e) {
  for (const auto& m : EnumInfo<E>::members)
    if (m.member == e) return m.name;
  return {};
}

// The comparison is exact and case-sensitive: for NodeStatus, "running" gives RUNNING, while
// "RUNNING" and "Running" give nullopt.
template <StoredEnum E>
std::optional<E> enum_from_value(std::string_view v) {
  for (const auto& m : EnumInfo<E>::members)
    if (m.value == v) return m.member;
  return std::nullopt;
}

// The text the database holds for a member.
template <StoredEnum E>
std::string_view enum_stored(E e) {
  // NodeProtocol::VLESS_TLS_WS gives "VLESS_TLS_WS", SubscriberStatus::TRAFFIC_EXCEEDED gives
  // "traffic_exceeded".
  return EnumInfo<E>::stored_as_value ? enum_value(e) : enum_name(e);
}

// The inverse of enum_stored. Only the stored column is compared, so "running" from a NodeStatus
// row is nullopt even though the API knows it.
template <StoredEnum E>
std::optional<E> enum_from_stored(std::string_view s) {
  for (const auto& m : EnumInfo<E>::members)
    if ((EnumInfo<E>::stored_as_value ? m.value : m.name) == s) return m.member;
  return std::nullopt;
}

// For filters: a member's value or name becomes the stored text; any other
// text is compared unchanged (and so matches nothing).
template <StoredEnum E>
std::string enum_filter_text(std::string_view text) {
  // For NodeStatus both "running" and "RUNNING" become "RUNNING"; for SubscriberStatus both
  // "expired" and "EXPIRED" become "expired". Mixed case such as "Running" matches neither column.
  for (const auto& m : EnumInfo<E>::members)
    if (m.value == text || m.name == text) return std::string(enum_stored(m.member));
  // Returned as an owned copy, so the result does not depend on the caller's buffer.
  return std::string(text);
}

}  // namespace velmora
