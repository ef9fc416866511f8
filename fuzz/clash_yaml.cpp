// The Clash document of hostile node names, server addresses, keys and group
// names, and the YAML writer under it with any tree. libyaml must read the
// text back as one document of the same shape with the same texts (invalid
// UTF-8 aside, which may only turn into U+FFFD), and no text written plain
// may be one a YAML 1.1 or 1.2 reader (PyYAML, Go's yaml.v3) takes for a
// null, bool, number or timestamp.
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>

#include "core/utf8.hpp"
#include "formats/clash_yaml.hpp"
#include "formats/link_service.hpp"
#include "support/check.hpp"

using velmora::YamlValue;
using velmora::fuzz::shown;

namespace {

// ---- what readers take for something else than text -------------------------

struct Resolvers {
  // YAML 1.1 as PyYAML resolves it, y/n from the 1.1 type repository.
  RE2 bool11{"y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"};
  // A 1.1 exponent needs its sign, so "1.5e+3" matches here while "1.5e3" is caught by core12. The
  // third alternative is base 60 with a fraction, such as "1:30.5".
  RE2 float11{R"([-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
              R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))"};
  // Covers the forms that 1.2 dropped: binary, octal with a bare leading zero, underscores as in
  // "1_000", and base 60, where "12:30" is an integer.
  RE2 int11{R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+)"
            R"(|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)"};
  // The empty alternative at the end is deliberate: an empty plain scalar reads as null, so an
  // empty text has to be quoted.
  RE2 other11{R"(<<|=|~|null|Null|NULL|)"};
  // A bare date needs two-digit months and days. With a time after it one digit is enough, and a
  // zone is accepted only after a time.
  RE2 timestamp11{R"([0-9]{4}-[0-9]{2}-[0-9]{2})"
                  R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?)"
                  R"((?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)"};
  // YAML 1.2 core schema.
  RE2 core12{R"(null|Null|NULL|~|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)"
             R"(|[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))"};
  // yaml.v3: Go's integer syntax once underscores are gone, its date layouts.
  RE2 go_int{R"([-+]?(?:0[bB][01]+|0[oO][0-7]+|0[xX][0-9a-fA-F]+|[0-9]+))"};
  // Looser than timestamp11: "2024-1-2" and "2024-1-2 3:4:5" match only here.
  RE2 go_time{R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt ][0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(?:\.[0-9]*)?)"
              R"((?:Z|[-+][0-9]{2}:[0-9]{2})?)?)"};
};

// Compiled once, on first use, since building the expressions anew for every input would take most
// of the fuzzing time.
const Resolvers& resolvers() {
  static const Resolvers r;
  return r;
}

// FullMatch needs the whole text to match, so "12 monkeys" stays text although it starts with a
// number.
bool reads_as_non_text(const std::string& plain) {
  const Resolvers& r = resolvers();
  for (const RE2* re : {&r.bool11, &r.float11, &r.int11, &r.other11, &r.timestamp11, &r.core12, &r.go_time}) {
    if (RE2::FullMatch(plain, *re)) return true;
  }
  // Underscores are removed only when the text starts with a digit or a sign. "0o1_7" becomes
  // "0o17" and counts as a number, which no pattern above catches, while "_12" stays text.
  if (!plain.empty() && (std::isdigit(static_cast<unsigned char>(plain[0])) || plain[0] == '-' || plain[0] == '+')) {
    std::string stripped = plain;
    stripped.erase(std::remove(stripped.begin(), stripped.end(), '_'), stripped.end());
    if (RE2::FullMatch(stripped, r.go_int)) return true;
  }
  return false;
}

// ---- the document as libyaml reads it --------------------------------------------

class Document {
 public:
  // The parser keeps a pointer into `text` instead of a copy, so the caller's string has to
  // outlive this object; the callers each hold it in a variable declared earlier.
  explicit Document(const std::string& text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    loaded_ = yaml_parser_load(&parser_, &doc_) != 0;
    // libyaml counts lines from zero, hence the added one in the message.
    FUZZ_CHECK(loaded_, std::string("libyaml: ") + (parser_.problem ? parser_.problem : "?") + " at line " +
                            std::to_string(parser_.problem_mark.line + 1) + " of\n" + text);
    // Nothing after the one document.
    yaml_document_t next;
    // At the end of the stream libyaml succeeds with a document that has no root. A failure here
    // therefore means unreadable text after the first document, and a root means a second one.
    FUZZ_CHECK(yaml_parser_load(&parser_, &next), text);
    const bool empty = yaml_document_get_root_node(&next) == nullptr;
    yaml_document_delete(&next);
    FUZZ_CHECK(empty, "more than one document in\n" + text);
  }
  ~Document() {
    // Only a successful load leaves a document to release; the parser is released in either case.
    if (loaded_) yaml_document_delete(&doc_);
    yaml_parser_delete(&parser_);
  }
  // A copy would share libyaml's buffers, and both destructors would free them.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
  yaml_node_t* node(int id) { return yaml_document_get_node(&doc_, id); }

  // libyaml stores children as numbers into the document's node table, so each is looked up
  // through node(). `top` is one past the last used entry.
  std::vector<yaml_node_t*> items(yaml_node_t* seq) {
    FUZZ_CHECK(seq && seq->type == YAML_SEQUENCE_NODE);
    std::vector<yaml_node_t*> out;
    for (auto* it = seq->data.sequence.items.start; it < seq->data.sequence.items.top; ++it) out.push_back(node(*it));
    return out;
  }
  std::vector<std::pair<yaml_node_t*, yaml_node_t*>> pairs(yaml_node_t* map) {
    FUZZ_CHECK(map && map->type == YAML_MAPPING_NODE);
    std::vector<std::pair<yaml_node_t*, yaml_node_t*>> out;
    for (auto* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p)
      out.emplace_back(node(p->key), node(p->value));
    return out;
  }
  // A missing key fails the check, so callers use the result without testing it.
  yaml_node_t* value(yaml_node_t* map, std::string_view key) {
    for (auto [k, v] : pairs(map))
      if (k->type == YAML_SCALAR_NODE && scalar(k) == key) return v;
    FUZZ_CHECK(false, "no key " + std::string(key));
    return nullptr;
  }

  // Built from the stored length, not up to a terminator, so a zero byte inside a text is compared
  // as well.
  static std::string scalar(yaml_node_t* n) {
    FUZZ_CHECK(n && n->type == YAML_SCALAR_NODE);
    return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
  }
  // Quoted and block scalars are text to every reader; only the plain style leaves the type to be
  // guessed from the content.
  static bool plain(yaml_node_t* n) { return n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }

 private:
  yaml_parser_t parser_{};
  yaml_document_t doc_{};
  bool loaded_ = false;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Drops each U+FFFD, including those the original text really had, so holds_text must apply it to
// both sides.
std::string without_replacements(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 3) == kReplacement) i += 3;
    else out += s[i++];
  }
  return out;
}

// Whether `got` is `text` as written: exactly when it is valid UTF-8, else
// with some bytes turned into U+FFFD.
bool holds_text(std::string_view got, std::string_view text) {
  if (velmora::utf8::is_valid(text)) return got == text;
  // Accepts any number of replacement characters at any place. For 'a', a stray byte, 'b',
  // dropping the invalid byte gives "ab", and "a", U+FFFD, "b" read back also reduces to "ab".
  return velmora::utf8::is_valid(got) &&
         without_replacements(got) == without_replacements(velmora::utf8::drop_invalid(text));
}

// A text node holds `text`, and is no other type when written plain.
void check_text(yaml_node_t* n, std::string_view text) {
  const std::string got = Document::scalar(n);
  FUZZ_CHECK(holds_text(got, text), shown(text) + " read back as " + shown(got));
  // The check uses the text as read back, because that is what a reader would resolve.
  if (Document::plain(n)) FUZZ_CHECK(!reads_as_non_text(got), "written plain: " + shown(got));
}

// A proxy's name: the node's, or that with " 2", " 3"... when an earlier
// proxy or a built-in policy of Clash (in any letter case) has it. No two
// proxies share one.
void check_proxy_name(yaml_node_t* n, std::string_view name, std::set<std::string>& seen) {
  // `seen` is shared by all proxies of one document, so the calls for a document must use the same
  // set.
  const std::string got = Document::scalar(n);
  FUZZ_CHECK(seen.insert(got).second, "two proxies named " + shown(got));
  std::string folded = got;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* policy : {"direct", "reject", "reject-drop", "pass", "global", "compatible"})
    FUZZ_CHECK(folded != policy, "a proxy named " + shown(got));
  // An unchanged name is tried first, so a node that is itself called "a 2" is not mistaken for a
  // renamed "a".
  if (holds_text(got, name)) return check_text(n, name);
  const std::size_t space = got.rfind(' ');
  // For "a" read back as "a 2", the last space is at index 1, all that follows is digits, and the
  // part before it must hold the node's name. Any number is accepted; whether it is the next free
  // one is not checked.
  const bool numbered = space != std::string::npos && space + 1 < got.size() &&
                        got.find_first_not_of("0123456789", space + 1) == std::string::npos;
  FUZZ_CHECK(numbered && holds_text(std::string_view(got).substr(0, space), name),
             shown(name) + " read back as " + shown(got));
  if (Document::plain(n)) FUZZ_CHECK(!reads_as_non_text(got), "written plain: " + shown(got));
}

// The plain style is required here: a quoted "443" or "true" would reach the reader as text.
void check_plain(yaml_node_t* n, std::string_view expected) {
  FUZZ_CHECK(Document::plain(n) && Document::scalar(n) == expected, shown(Document::scalar(n)));
}

// Walks the written tree and the original side by side. Counts are compared before children, so
// the indexes below stay in range on both sides.
void check_tree(Document& doc, yaml_node_t* n, const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return check_plain(n, "null");
    case YamlValue::Kind::Text: return check_text(n, v.as_text());
    case YamlValue::Kind::Integer: return check_plain(n, std::to_string(v.as_integer()));
    case YamlValue::Kind::Boolean: return check_plain(n, v.as_boolean() ? "true" : "false");
    case YamlValue::Kind::Sequence: {
      const auto items = doc.items(n);
      FUZZ_CHECK(items.size() == v.items().size());
      for (std::size_t i = 0; i < items.size(); ++i) check_tree(doc, items[i], v.items()[i]);
      return;
    }
    case YamlValue::Kind::Mapping: {
      const auto pairs = doc.pairs(n);
      FUZZ_CHECK(pairs.size() == v.keys().size());
      // In the byte order of the keys.
      std::vector<std::size_t> order(v.keys().size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Sorts positions rather than keys, since the values must follow their keys: the keys "b",
      // "a" give the order 1, 0, and pair 0 is then compared with entry 1 of the original.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v.keys()[a] < v.keys()[b]; });
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        check_text(pairs[i].first, v.keys()[order[i]]);
        check_tree(doc, pairs[i].second, v.items()[order[i]]);
      }
      return;
    }
  }
}

// Plain scalars anywhere in the Clash document, but for the values that are
// meant to be numbers, booleans or null.
void check_plain_texts(Document& doc, yaml_node_t* n, std::string_view key) {
  switch (n->type) {
    case YAML_SCALAR_NODE:
      // public-key and short-id may be null, which is written plain; check_clash tests them
      // separately against the node's own values.
      if (key == "port" || key == "tls" || key == "public-key" || key == "short-id") return;
      if (Document::plain(n)) FUZZ_CHECK(!reads_as_non_text(Document::scalar(n)), "written plain: " + Document::scalar(n));
      return;
    case YAML_SEQUENCE_NODE:
      for (yaml_node_t* item : doc.items(n)) check_plain_texts(doc, item, "");
      return;
    case YAML_MAPPING_NODE:
      for (auto [k, v] : doc.pairs(n)) {
        check_plain_texts(doc, k, "");
        check_plain_texts(doc, v, Document::scalar(k));
      }
      return;
    default:
      return;
  }
}

YamlValue any_tree(FuzzedDataProvider& in, int depth) {
  // At depth 0 only the four scalar kinds remain, which ends the recursion. Once the input is used
  // up the provider returns the lowest value, so the rest of the tree becomes nulls and empty
  // containers.
  const int kind = in.ConsumeIntegralInRange(0, depth > 0 ? 5 : 3);
  switch (kind) {
    case 0: return YamlValue();
    case 1: return YamlValue::text(in.ConsumeRandomLengthString(64));
    case 2: return YamlValue::integer(in.ConsumeIntegral<std::int64_t>());
    case 3: return YamlValue::boolean(in.ConsumeBool());
    case 4: {
      auto seq = YamlValue::sequence();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) seq.push_back(any_tree(in, depth - 1));
      return seq;
    }
    default: {
      // Keys stay short: YAML allows 1024 characters in an implicit key.
      auto map = YamlValue::mapping();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) map.set(in.ConsumeRandomLengthString(32), any_tree(in, depth - 1));
      return map;
    }
  }
}

// Yields nothing, an empty text or some text. The first two differ for the Reality keys, where a
// missing key is written as null and an empty one as text.
std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(48);
}

void check_clash(FuzzedDataProvider& in) {
  const velmora::LinkService links(in.ConsumeRandomLengthString(32));
  std::vector<velmora::NodeWithServer> nodes(in.ConsumeIntegralInRange(0, 4));
  for (auto& entry : nodes) {
    velmora::Node& node = entry.node;
    node.name = in.ConsumeRandomLengthString(64);
    node.uuid = in.ConsumeRandomLengthString(40);
    // The whole 64-bit range, negative numbers included; the port is expected back digit for
    // digit.
    node.listen_port = in.ConsumeIntegral<std::int64_t>();
    node.protocol = in.ConsumeBool() ? velmora::NodeProtocol::VLESS_REALITY : velmora::NodeProtocol::VLESS_TLS_WS;
    node.reality_public_key = maybe_text(in);
    node.reality_short_id = maybe_text(in);
    node.reality_dest = maybe_text(in);
    node.share_link = maybe_text(in);
    entry.server_ip = maybe_text(in);
    entry.tls_domain = in.ConsumeRandomLengthString(48);
  }
  const std::string group = in.ConsumeRandomLengthString(48);
  const std::string text = links.generate_clash_config(nodes, group);

  Document doc(text);
  yaml_node_t* root = doc.root();
  const auto top = doc.pairs(root);
  // The order matters too: these three keys are already in byte order, as in any mapping the
  // writer produces.
  FUZZ_CHECK(top.size() == 3 && Document::scalar(top[0].first) == "proxies" &&
                 Document::scalar(top[1].first) == "proxy-groups" && Document::scalar(top[2].first) == "rules",
             text);

  // Nodes with no share link or an empty one are left out of the document. The pointers go into
  // `nodes`, which must not grow from here on, and their order is the order of the proxies.
  std::vector<const velmora::NodeWithServer*> shared;
  for (const auto& n : nodes)
    if (n.node.share_link && !n.node.share_link->empty()) shared.push_back(&n);
  const auto proxies = doc.items(doc.value(root, "proxies"));
  FUZZ_CHECK(proxies.size() == shared.size(), text);
  std::set<std::string> names;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const velmora::Node& node = shared[i]->node;
    check_proxy_name(doc.value(proxies[i], "name"), node.name, names);
    check_text(doc.value(proxies[i], "uuid"), node.uuid);
    // A missing address is expected as an empty text, which has to be quoted, since a plain empty
    // scalar would read as null.
    check_text(doc.value(proxies[i], "server"), shared[i]->server_ip.value_or(""));
    check_plain(doc.value(proxies[i], "port"), std::to_string(node.listen_port));
    check_text(doc.value(proxies[i], "type"), "vless");
    if (node.protocol == velmora::NodeProtocol::VLESS_REALITY) {
      yaml_node_t* opts = doc.value(proxies[i], "reality-opts");
      for (auto [key, value] : {std::pair{"public-key", &node.reality_public_key}, std::pair{"short-id", &node.reality_short_id}}) {
        yaml_node_t* v = doc.value(opts, key);
        // The outer test asks whether the node has the key at all; a key that is present but empty
        // must still be text.
        if (*value) check_text(v, **value);
        else check_plain(v, "null");
      }
    } else if (!shared[i]->tls_domain.empty()) {
      check_text(doc.value(proxies[i], "servername"), shared[i]->tls_domain);
    }
  }
  // Every other plain scalar is text to any reader.
  check_plain_texts(doc, root, "");

  const auto groups = doc.items(doc.value(root, "proxy-groups"));
  FUZZ_CHECK(groups.size() == 1, text);
  // The group keeps the name it was given. When a node has the same name, it is the proxy that
  // must be renamed, as the loop below requires.
  check_text(doc.value(groups[0], "name"), group);
  const auto members = doc.items(doc.value(groups[0], "proxies"));
  FUZZ_CHECK(members.size() == shared.size(), text);
  // The group names each proxy as the proxy is written, and no proxy is
  // named like the group.
  const std::string group_name = Document::scalar(doc.value(groups[0], "name"));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string proxy = Document::scalar(doc.value(proxies[i], "name"));
    // Compares the names as written, after any numbering, because Clash finds a group's members by
    // these names.
    FUZZ_CHECK(Document::scalar(members[i]) == proxy, shown(Document::scalar(members[i])) + " for " + shown(proxy));
    FUZZ_CHECK(proxy != group_name, "a proxy named like its group: " + shown(proxy));
  }
  const auto rules = doc.items(doc.value(root, "rules"));
  FUZZ_CHECK(rules.size() == 1, text);
  // The rule is one scalar, so a hostile group name must not break out of it or change its type.
  check_text(rules[0], "MATCH," + group);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // One drawn value decides which half runs, so a single corpus covers both the Clash document and
  // the bare writer.
  if (in.ConsumeBool()) {
    check_clash(in);
  } else {
    const YamlValue tree = any_tree(in, 4);
    const std::string text = velmora::to_yaml(tree);
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    Document doc(text);
    check_tree(doc, doc.root(), tree);
  }
  // Any single text, written as a scalar.
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Uses the raw input again, with the bytes already consumed above. Whatever it holds, line
  // breaks and quotes included, must stay a single value of `k`; otherwise the Document
  // constructor or the lookup fails.
  const std::string line = "k: " + velmora::yaml_scalar(text) + "\n";
  Document doc(line);
  check_text(doc.value(doc.root(), "k"), text);
  return 0;
}
