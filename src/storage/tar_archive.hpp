#pragma once
// A gzip-compressed tar file of a few named regular files, flat (no
// folders), written and read with libarchive.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

// The archive is damaged, truncated or not a gzip-compressed tar file.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ArchiveMember {
  std::string name;              // the name inside the archive
  std::filesystem::path source;  // the file whose contents it holds
};

// Writes `members`, in order, into `archive`, which is created new with
// mode 0600 (it must not exist).
void write_tar_gz(const std::filesystem::path& archive, const std::vector<ArchiveMember>& members);

// Reads every regular file of `archive`: `place` is asked where each named
// member goes, and returns a path to extract it to or nothing to skip it.
// Member names are never used as paths. Throws ArchiveError.
void read_tar_gz(const std::filesystem::path& archive,
                 const std::function<std::optional<std::filesystem::path>(const std::string& name)>& place);

}  // namespace velmora
