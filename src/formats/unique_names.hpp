#pragma once
// Names of the entries of one client document (Clash proxies, sing-box
// outbounds). Clients look entries up by name, so two entries of one name,
// or an entry named like a group or a built-in policy, make the document
// refused or route to the wrong place.
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

class UniqueNames {
 public:
  // `reserved`: names no entry may take, compared exactly (the document's
  // own groups). `reserved_any_case`: names no entry may take in any ASCII
  // letter case (a client's built-in policies, which people and some cores
  // read without regard to case).
  explicit UniqueNames(std::initializer_list<std::string_view> reserved,
                       std::initializer_list<std::string_view> reserved_any_case = {});

  // The name of the next entry: `name` (as valid UTF-8, the form the
  // document is written in) when free, else it with " 2", " 3"..., the
  // first that is free.
  std::string take(std::string_view name);

 private:
  bool is_free(const std::string& name) const;

  std::set<std::string> taken_;
  std::set<std::string> reserved_folded_;  // lower case
};

}  // namespace velmora
