#pragma once
// A small block-style YAML writer for the Clash document. yaml-cpp cannot
// produce the form clients expect (indentless sequences, `[]` on the key's
// line, numbers-as-text quoted for YAML 1.1 and 1.2 readers alike), so the
// panel writes the text itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class YamlValue {
 public:
  enum class Kind { Null, Text, Integer, Boolean, Sequence, Mapping };

  YamlValue() = default;  // null
  static YamlValue text(std::string value);
  static YamlValue integer(std::int64_t value);
  static YamlValue boolean(bool value);
  static YamlValue sequence();
  static YamlValue mapping();

  // Appends to a sequence; the value must be a sequence.
  YamlValue& push_back(YamlValue item);
  // Sets a key of a mapping (replacing an earlier value of the same key);
  // the value must be a mapping.
  YamlValue& set(std::string key, YamlValue value);

  Kind kind() const { return kind_; }
  const std::string& as_text() const { return text_; }
  std::int64_t as_integer() const { return integer_; }
  bool as_boolean() const { return boolean_; }
  // Sequence items, or mapping values in insertion order.
  const std::vector<YamlValue>& items() const { return items_; }
  // Mapping keys in insertion order (parallel to items()).
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  Kind kind_ = Kind::Null;
  std::string text_;
  std::int64_t integer_ = 0;
  bool boolean_ = false;
  std::vector<std::string> keys_;
  std::vector<YamlValue> items_;
};

// The document text: block style, mapping keys in ascending code-point order,
// sequence items "- " in their key's column, empty collections as `[]`/`{}`
// on the key's line, two-space indentation, non-ASCII written as is, no line
// folding, ending with a line feed.
std::string to_yaml(const YamlValue& root);

// How one text is written as a scalar: plain when no YAML 1.1 or 1.2 reader
// can take it for anything but this text, else single-quoted, or
// double-quoted with escapes when it holds line breaks or non-printable
// characters. Invalid UTF-8 is replaced by U+FFFD.
std::string yaml_scalar(std::string_view text);

// True when a YAML 1.1 or YAML 1.2 reader (including Go's yaml.v3, which
// Clash cores use) resolves the plain scalar to a non-text type: null, bool,
// int, float, timestamp, merge key or value key.
bool yaml_reads_as_non_text(std::string_view plain);

}  // namespace velmora
