#pragma once
// A gzip-compressed tar file of a few named regular files, flat (no
// folders), written and read with libarchive.
#include <cstdint>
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

// A member that holds more than its reader allowed; nothing past the
// allowance was written.
class ArchiveMemberTooLarge : public ArchiveError {
 public:
  explicit ArchiveMemberTooLarge(std::string member)
      : ArchiveError(member + " 大于预期"), member_(std::move(member)) {}
  const std::string& member() const { return member_; }

 private:
  std::string member_;
};

// Where a member is extracted to, and the most it may hold.
struct ArchiveTarget {
  std::filesystem::path file;
  std::uintmax_t max_size = 0;
};

// Reads every regular file of `archive`: `place` is asked where each named
// member goes, and returns where to extract it or nothing to skip it. A
// member is checked against its allowance as it streams (the size its header
// claims, then the bytes themselves). Member names are never used as paths.
// Throws ArchiveError (ArchiveMemberTooLarge past an allowance), or what
// `place` throws.
void read_tar_gz(const std::filesystem::path& archive,
                 const std::function<std::optional<ArchiveTarget>(const std::string& name)>& place);

}  // namespace velmora
