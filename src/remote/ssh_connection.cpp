// The connection's own members: the session set-up (ssh_session.cpp), the
// jobs and their queue (job_queue.cpp) and the channel driver
// (channel_driver.cpp) hold the rest.
#include "remote/ssh_connection.hpp"

#include <fcntl.h>
#include <libssh/sftp.h>

#include <algorithm>

#include "remote/channel_driver.hpp"
#include "remote/ssh_session.hpp"

namespace velmora {
namespace {

// Larger single SFTP writes kill the channel with libssh 0.10.
constexpr std::size_t kSftpChunk = 32u << 10;

}  // namespace

// The session does its whole set-up in its constructor, so an SshConnection that exists is already
// authenticated; a failure leaves through the exception.
SshConnection::SshConnection(const SshTarget& t, const std::filesystem::path& known_hosts,
                             std::chrono::milliseconds connect_limit, std::string timeout_text)
    : session_(std::make_unique<SshSession>(t, known_hosts, connect_limit, timeout_text)) {}

// Defined here because unique_ptr needs the complete SshSession to delete it, and the header only
// declares that class.
SshConnection::~SshConnection() = default;

bool SshConnection::lost() const { return session_->lost(); }

void SshConnection::serve(JobQueue& queue, std::size_t max_channels, bool until_idle) {
  ChannelDriver driver(*session_, queue, max_channels);
  driver.serve(until_idle);
}

// The result starts as a lost connection and keeps that text unless the callback replaces it. The
// queue is closed before serving, otherwise serve() would go on waiting for more jobs after this
// one.
JobResult SshConnection::run(const RemoteJob& job) {
  JobQueue queue;
  JobResult result = JobResult::failed(std::string(kConnectionLost));
  queue.push(job, [&result](JobResult r) { result = std::move(r); });
  queue.close();
  serve(queue, 1);
  return result;
}

void SshConnection::write_file(const std::string& path, const std::string& content, int mode, bool exclusive,
                               std::chrono::milliseconds step_limit) {
  const SshSession& session = *session_;
  struct SftpFree {
    void operator()(sftp_session p) const {
      if (p != nullptr) sftp_free(p);
    }
  };
  struct FileClose {
    void operator()(sftp_file f) const {
      if (f != nullptr) sftp_close(f);
    }
  };
  const std::string timeout_text = "传输超时";
  // Gives every step a fresh deadline and returns it, because fail() needs the same instant to
  // tell a time-out from another error.
  auto step = [&] {
    const auto at = SshClock::now() + step_limit;
    session.limit(at, timeout_text);
    return at;
  };
  auto at = step();
  // Declared before the file handle, so on an exception the file is closed first and the SFTP
  // session it belongs to is freed after it.
  std::unique_ptr<sftp_session_struct, SftpFree> sftp(sftp_new(session.get()));
  if (!sftp) session.fail(at, timeout_text, "SFTP 通道打开失败: ");
  at = step();
  if (sftp_init(sftp.get()) != SSH_OK) session.fail(at, timeout_text, "SFTP 初始化失败: ");
  // O_EXCL makes the open fail when the path already exists; O_TRUNC empties an existing file
  // instead.
  const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  at = step();
  std::unique_ptr<sftp_file_struct, FileClose> file(sftp_open(sftp.get(), path.c_str(), flags,
                                                              static_cast<mode_t>(mode)));
  if (!file) session.fail(at, timeout_text, "无法创建远程文件 " + path + ": ");
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so progress follows the returned count. With full
  // writes, 70000 bytes go out as 32768, 32768 and 4464. Empty content skips the loop and leaves
  // an empty file.
  while (done < content.size()) {
    at = step();
    const std::size_t len = std::min(kSftpChunk, content.size() - done);
    const ssize_t n = sftp_write(file.get(), content.data() + done, len);
    if (n <= 0) session.fail(at, timeout_text, "写入远程文件 " + path + " 失败: ");
    done += static_cast<std::size_t>(n);
  }
  at = step();
  // Closed by hand because the close can still report a failed write, which the deleter would
  // drop. release() keeps the deleter from closing the handle a second time.
  if (sftp_close(file.release()) != SSH_OK) session.fail(at, timeout_text, "写入远程文件 " + path + " 失败: ");
}

}  // namespace velmora
