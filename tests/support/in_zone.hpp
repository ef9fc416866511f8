#pragma once
// Sets the process's time zone (TZ) for one scope, so that a test can
// write the Unix times and zone names it expects as literals.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::test {

class InZone {
 public:
  explicit InZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~InZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace velmora::test
