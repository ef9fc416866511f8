#pragma once
// Declarative request and answer records.
//
// A record lists its fields once, in answer order:
//
//   struct CustomerCreate {
//     std::string name;
//     std::optional<std::string> contact;
//     CustomerType customer_type = CustomerType::LIVE;
//     static constexpr auto fields() {
//       using R = CustomerCreate;
//       return std::tuple{req("name", &R::name).min_length(1).max_length(100),
//                         opt("contact", &R::contact).max_length(100),
//                         opt("customer_type", &R::customer_type)};
//     }
//   };
//
// `req` fields must be present; `opt` fields keep the member's initial value
// when absent. A std::optional member accepts null; Patch<T> records
// whether the field was sent at all (absent vs null). parse_record() fills
// a record from JSON, collecting every problem as a 422 entry; to_json()
// writes one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "domain/enums.hpp"

namespace velmora::schema {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// A field of an update: `set` is false when the request did not name it.
template <class T>
struct Patch {
  bool set = false;
  T value{};
};

// A rule on the form of a text, or of every text of a list: `accepts`
// decides; `message` is the msg of the 422 entry (type "value_error").
struct TextForm {
  bool (*accepts)(std::string_view);
  const char* message;
};

struct Rules {
  std::optional<std::size_t> min_length, max_length;
  std::optional<double> ge, gt, le, lt;
  const TextForm* form = nullptr;
};

template <class R, class T>
struct Field {
  const char* name;
  T R::*member;
  bool required;
  Rules rules{};

  constexpr Field min_length(std::size_t n) const { Field f = *this; f.rules.min_length = n; return f; }
  constexpr Field max_length(std::size_t n) const { Field f = *this; f.rules.max_length = n; return f; }
  constexpr Field ge(double v) const { Field f = *this; f.rules.ge = v; return f; }
  constexpr Field gt(double v) const { Field f = *this; f.rules.gt = v; return f; }
  constexpr Field le(double v) const { Field f = *this; f.rules.le = v; return f; }
  constexpr Field lt(double v) const { Field f = *this; f.rules.lt = v; return f; }
  // `rule` must outlive the record's rules: declare it `inline constexpr`.
  constexpr Field form(const TextForm& rule) const { Field f = *this; f.rules.form = &rule; return f; }
};

template <class R, class T>
constexpr Field<R, T> req(const char* name, T R::*member) { return {name, member, true}; }
template <class R, class T>
constexpr Field<R, T> opt(const char* name, T R::*member) { return {name, member, false}; }

// Records declared outside this folder (the domain's result records)
// describe their fields in a specialisation of RecordFields.
template <class R>
struct RecordFields;

template <class R>
concept Record = requires { R::fields(); } || requires { RecordFields<R>::get(); };

template <Record R>
constexpr auto fields_of() {
  if constexpr (requires { R::fields(); }) return R::fields();
  else return RecordFields<R>::get();
}

// The collected validation problems of one request.
class Errors {
 public:
  void add(OJson loc, std::string_view type, std::string_view msg, OJson ctx = nullptr);
  bool empty() const { return entries_.empty(); }
  const OJson& entries() const { return entries_; }
  // Throws ValidationError when anything was collected.
  void raise_if_any() const;

 private:
  OJson entries_ = OJson::array();
};

inline OJson child(const OJson& loc, std::string_view key) {
  OJson l = loc;
  l.push_back(key);
  return l;
}
inline OJson child(const OJson& loc, std::size_t index) {
  OJson l = loc;
  l.push_back(index);
  return l;
}

// ---- reading values; each returns false after recording a problem ----
bool parse_value(const Json& in, std::string& out, const OJson& loc, Errors& errs);
bool parse_value(const Json& in, std::int64_t& out, const OJson& loc, Errors& errs);
bool parse_value(const Json& in, int& out, const OJson& loc, Errors& errs);
bool parse_value(const Json& in, double& out, const OJson& loc, Errors& errs);
bool parse_value(const Json& in, bool& out, const OJson& loc, Errors& errs);
bool parse_value(const Json& in, DateTime& out, const OJson& loc, Errors& errs);
bool parse_value(const Json& in, Json& out, const OJson& loc, Errors& errs);

// Enumerations travel as their lower-case values.
void add_enum_error(const OJson& loc, const std::vector<std::string_view>& values, Errors& errs);
template <StoredEnum E>
bool parse_value(const Json& in, E& out, const OJson& loc, Errors& errs) {
  if (in.is_string()) {
    if (auto e = enum_from_value<E>(in.get_ref<const std::string&>())) {
      out = *e;
      return true;
    }
  }
  std::vector<std::string_view> values;
  for (const auto& m : EnumInfo<E>::members) values.push_back(m.value);
  add_enum_error(loc, values, errs);
  return false;
}

template <class T>
bool parse_value(const Json& in, std::optional<T>& out, const OJson& loc, Errors& errs) {
  if (in.is_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!parse_value(in, v, loc, errs)) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool parse_value(const Json& in, Patch<T>& out, const OJson& loc, Errors& errs) {
  out.set = true;
  return parse_value(in, out.value, loc, errs);
}

template <class T>
bool parse_value(const Json& in, std::vector<T>& out, const OJson& loc, Errors& errs) {
  if (!in.is_array()) {
    errs.add(loc, "list_type", "Input should be a valid list");
    return false;
  }
  out.clear();
  bool ok = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    T v{};
    if (parse_value(in[i], v, child(loc, i), errs)) out.push_back(std::move(v));
    else ok = false;
  }
  return ok;
}

// ---- rules ----
std::size_t code_points(std::string_view utf8);
void check_length(std::size_t length, bool is_text, const Rules& r, const OJson& loc, Errors& errs);
void check_number(double v, const Rules& r, const OJson& loc, Errors& errs);
void check_form(std::string_view v, const TextForm& form, const OJson& loc, Errors& errs);

inline void check_rules(const std::string& v, const Rules& r, const OJson& loc, Errors& errs) {
  check_length(code_points(v), true, r, loc, errs);
  if (r.form) check_form(v, *r.form, loc, errs);
}
inline void check_rules(std::int64_t v, const Rules& r, const OJson& loc, Errors& errs) {
  check_number(static_cast<double>(v), r, loc, errs);
}
inline void check_rules(int v, const Rules& r, const OJson& loc, Errors& errs) {
  check_number(v, r, loc, errs);
}
inline void check_rules(double v, const Rules& r, const OJson& loc, Errors& errs) {
  check_number(v, r, loc, errs);
}
template <class T>
void check_rules(const std::vector<T>& v, const Rules& r, const OJson& loc, Errors& errs) {
  check_length(v.size(), false, r, loc, errs);
  if constexpr (std::is_same_v<T, std::string>) {
    if (r.form)
      for (std::size_t i = 0; i < v.size(); ++i) check_form(v[i], *r.form, child(loc, i), errs);
  }
}
template <class T>
void check_rules(const std::optional<T>& v, const Rules& r, const OJson& loc, Errors& errs) {
  if (v) check_rules(*v, r, loc, errs);
}
template <class T>
void check_rules(const Patch<T>& v, const Rules& r, const OJson& loc, Errors& errs) {
  if (v.set) check_rules(v.value, r, loc, errs);
}
template <class T>
void check_rules(const T&, const Rules&, const OJson&, Errors&) {}

// ---- records ----
template <Record R>
bool parse_value(const Json& in, R& out, const OJson& loc, Errors& errs) {
  if (!in.is_object()) {
    errs.add(loc, "model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
    return false;
  }
  const std::size_t before = errs.entries().size();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           auto it = in.find(f.name);
           if (it == in.end()) {
             if (f.required) errs.add(child(loc, f.name), "missing", "Field required");
             return;
           }
           OJson here = child(loc, f.name);
           if (parse_value(*it, out.*(f.member), here, errs)) check_rules(out.*(f.member), f.rules, here, errs);
         }()),
         ...);
      },
      fields_of<R>());
  return errs.entries().size() == before;
}

// Parses a whole request body; an absent body is one missing field.
template <Record R>
R parse_record(const Json& body, const OJson& loc, Errors& errs) {
  R out{};
  if (body.is_null()) errs.add(loc, "missing", "Field required");
  else parse_value(body, out, loc, errs);
  return out;
}

// ---- writing ----
inline OJson to_json_value(const std::string& v) { return v; }
inline OJson to_json_value(std::int64_t v) { return v; }
inline OJson to_json_value(int v) { return v; }
inline OJson to_json_value(double v) { return v; }
inline OJson to_json_value(bool v) { return v; }
inline OJson to_json_value(const DateTime& v) { return v.to_iso(); }
inline OJson to_json_value(const Json& v) { return OJson::parse(v.dump()); }
inline OJson to_json_value(const OJson& v) { return v; }
template <StoredEnum E>
OJson to_json_value(E e) { return std::string(enum_value(e)); }
template <class T>
OJson to_json_value(const std::optional<T>& v) { return v ? to_json_value(*v) : OJson(nullptr); }
template <class T>
OJson to_json_value(const Patch<T>& v) { return to_json_value(v.value); }
template <class T>
OJson to_json_value(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(to_json_value(e));
  return a;
}
template <Record R>
OJson to_json_value(const R& r) {
  OJson o = OJson::object();
  std::apply([&](const auto&... f) { ((o[f.name] = to_json_value(r.*(f.member))), ...); }, fields_of<R>());
  return o;
}

template <Record R>
OJson to_json(const R& r) { return to_json_value(r); }

}  // namespace velmora::schema
