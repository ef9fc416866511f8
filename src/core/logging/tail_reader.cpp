#include "core/logging/tail_reader.hpp"

#include <algorithm>

namespace velmora::logging {

TailReader::TailReader(const std::string& path, std::size_t block) : in_(path, std::ios::binary), block_(block) {
  if (!in_) return;
  in_.seekg(0, std::ios::end);
  auto size = static_cast<std::streamoff>(in_.tellg());
  if (size <= 0) return;
  lo_ = static_cast<std::uint64_t>(size);
  more_ = true;
  // The last line's end does not begin another line.
  while (buf_.size() < 2 && load_more()) {
  }
  if (buf_.ends_with("\r\n")) buf_.resize(buf_.size() - 2);
  else if (buf_.ends_with('\n') || buf_.ends_with('\r')) buf_.pop_back();
}

bool TailReader::load_more() {
  if (lo_ == 0) return false;
  // A line longer than the block doubles the read, keeping the work linear.
  std::size_t want = std::max(block_, buf_.size());
  std::uint64_t start = lo_ > want ? lo_ - want : 0;
  std::string chunk(static_cast<std::size_t>(lo_ - start), '\0');
  in_.seekg(static_cast<std::streamoff>(start));
  in_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0)));
  in_.clear();
  chunk += buf_;
  buf_ = std::move(chunk);
  lo_ = start;
  return true;
}

bool TailReader::previous(std::string& line) {
  if (!more_) return false;
  for (;;) {
    std::size_t end = buf_.find_last_of("\r\n");
    // A "\n" at the buffer's front may be the second half of "\r\n": look further back first.
    if (end == std::string::npos || (end == 0 && buf_[0] == '\n' && lo_ > 0)) {
      if (load_more()) continue;
      if (end == std::string::npos) {
        line = std::move(buf_);
        buf_.clear();
        more_ = false;
        return true;
      }
    }
    line.assign(buf_, end + 1, std::string::npos);
    std::size_t cut = end;
    if (buf_[end] == '\n' && end > 0 && buf_[end - 1] == '\r') --cut;
    buf_.resize(cut);
    return true;
  }
}

}  // namespace velmora::logging
