/*
 * Checks host names by cutting the text at each dot and testing every label on its own; a form
 * with a port is split at the first colon, and both halves must pass. Nothing is resolved or
 * trimmed.
 */
#include "schemas/host_names.hpp"

namespace velmora::schema {
namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label)
    if (!is_label_character(c)) return false;
  return true;
}

bool is_port(std::string_view text) {
  // Five digits at most keep value within 99999, so it cannot overflow before the 65535 test;
  // refusing a leading zero also rules out port 0.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  for (;;) {
    const std::size_t dot = text.find('.');
    // With no dot left, substr(0, npos) is the whole rest. "a..b" and "a." both fail here on an
    // empty label.
    if (!is_label(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool is_host_with_optional_port(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return is_host_name(text);
  return is_host_name(text.substr(0, colon)) && is_port(text.substr(colon + 1));
}

}  // namespace velmora::schema
