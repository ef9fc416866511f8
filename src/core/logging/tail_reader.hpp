#pragma once
// Reads a file's lines from the last one backwards, a block at a time, so
// that the tail of a large file costs about as much as the lines wanted.
// Lines end at "\n", "\r\n" or "\r"; a final line feed does not start an
// empty line: the lines are those of reading the file whole.
#include <cstdint>
#include <fstream>
#include <string>

namespace velmora::logging {

class TailReader {
 public:
  static constexpr std::size_t kDefaultBlock = 64 * 1024;

  // Reads at most the bytes the file has now; a missing file has no lines.
  explicit TailReader(const std::string& path, std::size_t block = kDefaultBlock);

  // The previous line's bytes without its line end; false when none is left.
  bool previous(std::string& line);

 private:
  // Puts the block before the buffered bytes in front of them; false at the file's start.
  bool load_more();

  std::ifstream in_;
  std::size_t block_;
  std::uint64_t lo_ = 0;  // file offset of buf_[0]
  std::string buf_;       // the file's bytes [lo_, lo_ + buf_.size()) not yet returned
  bool more_ = false;     // a line (maybe empty) is still to be returned
};

}  // namespace velmora::logging
