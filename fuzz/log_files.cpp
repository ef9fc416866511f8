// The log routes' file names (/api/logs/content/{filename}, /download/...,
// ?filename= of /search): a name either designates a file directly inside
// the log directory, links resolved, or nothing; reading never yields a line
// of a file outside. And the backwards line reader the routes use gives the
// lines of reading the file whole, whatever its bytes and block size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/logging/log_files.hpp"
#include "core/logging/tail_reader.hpp"
#include "support/check.hpp"

namespace fs = std::filesystem;
namespace logging = velmora::logging;
using velmora::fuzz::shown;

namespace {

// Marks the content of the files that no read may reach. nested.log carries it too, so a file one
// level below the log directory counts as outside.
constexpr std::string_view kSecret = "OUTSIDE-THE-LOG-DIRECTORY";

struct Fixture {
  fs::path root;
  fs::path logs;
  fs::path scratch;

  Fixture() {
    // mkdtemp replaces the X's in place, so it needs a writable, named string; the fresh directory
    // keeps parallel runs apart.
    std::string tmpl = (fs::temp_directory_path() / "velmora-fuzz-logs-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    logs = root / "logs";
    scratch = root / "scratch";
    fs::create_directories(logs / "sub.log");
    fs::create_directories(scratch);
    write(root / "outside.log", std::string(kSecret) + " | ERROR | must never be read\n");
    write(logs / "sub.log" / "nested.log", std::string(kSecret) + " | INFO | one level down\n");
    // Mixes LF and CRLF ends, multi-byte text and bytes that are not valid UTF-8.
    write(logs / "app.log",
          "2024-05-01 10:00:00 | INFO     | app | started\n"
          "2024-05-01 10:00:01 | WARNING  | app | slow \xE6\x85\xA2\r\n"
          "2024-05-01 10:00:02 | ERROR    | app | failed \xFF\xFE\n");
    write(logs / "error.log", "2024-05-01 10:00:02 | ERROR    | app | failed\n");
    write(logs / ".hidden.log", "hidden\n");
    // Of the links, only alias.log resolves to a file directly in logs; the others lead above it,
    // below it or to nothing.
    fs::create_symlink("app.log", logs / "alias.log");
    fs::create_symlink("../outside.log", logs / "escape.log");
    fs::create_symlink(root / "outside.log", logs / "absolute.log");
    fs::create_symlink("sub.log/nested.log", logs / "down.log");
    fs::create_symlink("missing.log", logs / "dangling.log");
    // check_name compares this path with canonical ones, which would differ if the temporary
    // directory were itself reached through a link. The directory must exist by now, or canonical
    // throws.
    logs = fs::canonical(logs);
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    fs::remove_all(root, ec);
  }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
};

// Built on the first call and shared by all later inputs. Inputs write only to scratch, so the log
// directory stays the same from one to the next.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void check_name(std::string_view name, std::size_t lines, const std::optional<std::string>& level) {
  const Fixture& f = fixture();
  if (const auto path = logging::plain_log_file(f.logs, name)) {
    FUZZ_CHECK(!name.empty() && name != "." && name != "..", shown(name));
    // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
    FUZZ_CHECK(name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos, shown(name));
    FUZZ_CHECK(path->parent_path() == f.logs && path->filename() == fs::path(name), shown(name));
    std::error_code ec;
    // exists() follows links, so a dangling one is skipped here. For escape.log the canonical
    // parent would be root, not logs, and the check below would fail.
    if (fs::exists(*path, ec)) {
      const fs::path real = fs::canonical(*path, ec);
      FUZZ_CHECK(!ec && real.parent_path() == f.logs, shown(name) + " is " + real.string());
    }
  }

  const logging::LogDirectory dir(f.logs);
  // Runs even when plain_log_file refused the name, so the marker check tests reading on its own.
  const auto read = dir.read(name, lines, level ? std::optional<std::string_view>(*level) : std::nullopt);
  FUZZ_CHECK(read.size() <= lines);
  for (const auto& line : read) FUZZ_CHECK(line.find(kSecret) == std::string::npos, shown(name));
}

// The lines of the whole text: ends at "\n", "\r\n" or "\r"; a final line
// end does not start an empty line.
std::vector<std::string> whole_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  // Tells an unfinished last line from a finished one: "a\n" gives one line, "a\n\nb" gives "a",
  // "" and "b".
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(std::move(line));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      line.clear();
      open = false;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) out.push_back(std::move(line));
  return out;
}

void check_tail(std::string_view content, std::size_t block) {
  const fs::path file = fixture().scratch / "tail.log";
  Fixture::write(file, content);
  logging::TailReader reader(file.string(), block);
  std::vector<std::string> backwards;
  std::string line;
  while (reader.previous(line)) {
    backwards.push_back(line);
    // Each line takes at least one byte, its text or its end, so this bound stops a reader that
    // never finishes.
    FUZZ_CHECK(backwards.size() <= content.size() + 1);
  }
  const std::vector<std::string> expected = whole_lines(content);
  FUZZ_CHECK(backwards.size() == expected.size(),
             shown(content) + " block " + std::to_string(block) + ": " + std::to_string(backwards.size()) +
                 " lines, not " + std::to_string(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The reader starts at the end: with three lines, expected[0] is backwards[2]. The size check
    // above keeps the index in range.
    FUZZ_CHECK(backwards[expected.size() - 1 - i] == expected[i],
               shown(content) + " block " + std::to_string(block) + ", line " + std::to_string(i) + ": " +
                   shown(backwards[expected.size() - 1 - i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Bit 0 picks the reader or the name check, and bit 1 adds a level filter.
  const auto mode = in.ConsumeIntegral<std::uint8_t>();
  if (mode & 1) {
    // With a block of 1, every "\r\n" is split between two blocks.
    const auto block = in.ConsumeIntegralInRange<std::size_t>(1, 70 * 1024);
    check_tail(in.ConsumeRemainingBytesAsString(), block);
    return 0;
  }
  const auto lines = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  std::optional<std::string> level;
  if (mode & 2) level = in.ConsumeRandomLengthString(16);
  const std::string name = in.ConsumeRemainingBytesAsString();
  check_name(name, lines, level);
  (void)logging::format_size(static_cast<std::uint64_t>(size) << (mode & 63));
  return 0;
}
