/*
 * Writes and reads gzip-compressed tar files with libarchive, moving contents in blocks of 64 KiB
 * so that no member has to fit in memory. The archive handles sit in unique_ptr with their own
 * free functions, so every throw releases them. Writing opens the descriptor itself and lends it
 * to libarchive, which lets it insist on a new file and sync it at the end. Reading asks the
 * caller's callback about each named regular file and extracts only what gets a target. Members
 * extracted before a failure stay on disk.
 */
#include "storage/tar_archive.hpp"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/platform.hpp"

namespace velmora {

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

// The text belongs to the handle, so it is copied into the exception before unwinding frees the
// archive.
[[noreturn]] void fail(archive* a, const std::string& what) {
  const char* why = archive_error_string(a);
  throw ArchiveError(what + (why ? std::string(": ") + why : std::string()));
}

}  // namespace

void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveMember>& members) {
  // O_EXCL makes an existing path fail with EEXIST instead of being overwritten, and giving the
  // mode at creation leaves no moment with wider permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};

  // Declared after close_fd and so destroyed before it: freeing an archive that is still open may
  // write to the descriptor.
  ArchivePtr a(archive_write_new(), archive_write_free);
  if (!a || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK || archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
    fail(a.get(), "无法创建归档");
  std::string block(1 << 16, '\0');
  for (const ArchiveMember& m : members) {
    std::ifstream in(m.source, std::ios::binary);
    if (!in) throw std::runtime_error("无法读取 " + m.source.string());
    EntryPtr entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), m.name.c_str());
    // A tar header comes before its data and states the length, so the size has to be known before
    // the first block.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(std::filesystem::file_size(m.source)));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_mtime(entry.get(), ::time(nullptr), 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) fail(a.get(), "无法写入归档");
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last read usually sets eof and fail while still delivering bytes, so gcount decides,
      // not the stream state: 100000 bytes arrive as 65536 and then 34464.
      if (in.gcount() > 0 && archive_write_data(a.get(), block.data(), static_cast<std::size_t>(in.gcount())) < 0)
        fail(a.get(), "无法写入归档");
    }
    // The loop ends the same way at end of file and on a read error; only bad() tells them apart.
    if (in.bad()) throw std::runtime_error("无法读取 " + m.source.string());
  }
  // Closing writes the end of the archive and the last compressed bytes. Left to the destructor, a
  // failure here would go unnoticed, and fsync would run before those bytes were written.
  if (archive_write_close(a.get()) != ARCHIVE_OK) fail(a.get(), "无法写入归档");
  if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

void read_tar_gz(const std::filesystem::path& path,
                 const std::function<std::optional<ArchiveTarget>(const std::string&)>& place) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK)
    fail(a.get(), "无法读取归档");
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) fail(a.get(), "无法打开归档");
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  std::string block(1 << 16, '\0');
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    std::optional<ArchiveTarget> target;
    if (raw && archive_entry_filetype(entry) == AE_IFREG) target = place(raw);
    if (!target) {
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) fail(a.get(), "归档已损坏");
      continue;
    }
    // The claimed size is checked before the target is created, so a member that admits to being
    // too large leaves no file.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<std::uintmax_t>(archive_entry_size(entry)) > target->max_size)
      throw ArchiveMemberTooLarge(raw);
    platform::create_private_file(target->file);
    std::ofstream out(target->file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("无法写入 " + target->file.string());
    std::uintmax_t written = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), block.data(), block.size());
      if (n < 0) fail(a.get(), "归档已损坏");
      if (n == 0) break;
      written += static_cast<std::uintmax_t>(n);
      // Checked before the write, so the block that crosses the limit is not written at all: with
      // max_size 100, 100 bytes pass and 101 throw.
      if (written > target->max_size) throw ArchiveMemberTooLarge(raw);
      out.write(block.data(), n);
    }
    // Flushed by hand because the stream's destructor would swallow a failed last write, such as
    // on a full disk.
    if (!out.flush()) throw std::runtime_error("无法写入 " + target->file.string());
  }
  // Any result other than ARCHIVE_OK ends the loop, warnings included; only ARCHIVE_EOF means that
  // the whole archive was read.
  if (r != ARCHIVE_EOF) fail(a.get(), "归档已损坏");
}

}  // namespace velmora
