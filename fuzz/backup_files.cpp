// What lies in the backups folder and what an archive's manifest says: any
// bytes as a file name are a backup's name or not, without an exception, and
// a backup's name is read into one form (the time, a counter of digits with
// no leading zero, the origin and the seal), which makes the same name again
// when written back; any bytes as a manifest are read or refused with
// RestoreRefused, and what is read names members the panel knows only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "operations/backups.hpp"
#include "support/check.hpp"

namespace operations = velmora::operations;
using velmora::fuzz::shown;

namespace {

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto name = operations::parse_backup_name(text)) {
    FUZZ_CHECK(name->taken.size() == 15 && name->taken[8] == '-', shown(text));
    FUZZ_CHECK(all_digits(name->counter) && (name->counter == "0" || name->counter[0] != '0'), shown(text));
    // The same name, once the counter's leading zeros are dropped.
    std::string again = "velmora-backup-" + name->taken;
    const bool counted = text.size() > again.size() && text[again.size()] == '-' &&
                         all_digits(text.substr(again.size() + 1, 1));
    if (counted) again += "-" + name->counter;
    if (name->origin == operations::BackupOrigin::kApi) again += "-api";
    again += name->sealed ? ".tar.gz.enc" : ".tar.gz";
    const auto reread = operations::parse_backup_name(again);
    FUZZ_CHECK(reread && reread->taken == name->taken && reread->counter == name->counter &&
                   reread->origin == name->origin && reread->sealed == name->sealed,
               shown(text));
  }

  try {
    const operations::BackupManifest manifest = operations::parse_manifest(text);
    for (const auto& [member, file] : manifest.files)
      FUZZ_CHECK(member == "app.db" || member == ".encryption_key" || member == "known_hosts" || member == ".env",
                 shown(text));
  } catch (const operations::RestoreRefused&) {
  }
  return 0;
}
