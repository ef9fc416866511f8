#include "operations/server_link.hpp"

#include <exception>
#include <mutex>

#include <boost/asio/associated_executor.hpp>

namespace velmora {

// Shared with the pool thread that drives the connection. A thread drives
// it only while commands run or wait, so idle links hold no thread.
struct ServerLink::Shared {
  JobQueue queue;
  std::mutex mutex;
  bool driving = false;                       // guarded by mutex
  std::unique_ptr<SshConnection> connection;  // used by the driving thread only

  // Claims the connection for a new driver; false when one drives it.
  bool claim() {
    std::lock_guard lock(mutex);
    if (driving) return false;
    driving = true;
    return true;
  }
};

namespace {

void drive(const std::shared_ptr<ServerLink::Shared>& shared, const SSHService& ssh, const SshTarget& target) {
  while (true) {
    if (!shared->connection && !shared->queue.failed() && shared->queue.pending()) {
      try {
        shared->connection = ssh.connect(target);
      } catch (const SshFailure& e) {
        shared->queue.fail(e.description);
      } catch (const std::exception& e) {
        shared->queue.fail(std::string("连接失败: ") + e.what());
      }
    }
    if (shared->connection) shared->connection->serve(shared->queue, SshConnection::kMaxChannels, /*until_idle=*/true);
    // Nothing left to do: give the thread back (and, when the link is gone,
    // close the connection), unless a command came meanwhile.
    std::unique_lock lock(shared->mutex);
    if (shared->queue.pending()) continue;
    std::unique_ptr<SshConnection> closing;
    if (shared->queue.finished()) closing = std::move(shared->connection);
    shared->driving = false;
    lock.unlock();
    return;  // `closing` disconnects here, on this thread
  }
}

// Queues `job` and resumes the awaiting coroutine, on its own executor, with
// the job's end (which may be told on the connection's thread). Not a
// coroutine itself: the initiation lambda must not sit in a co_await
// expression (g++ 12 destroys such a temporary twice).
awaitable<JobResult> submit(JobQueue& queue, RemoteJob& job, const std::function<void()>& queued) {
  auto initiate = [&queue, &job, &queued](auto handler) {
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    queue.push(std::move(job), [shared_handler](JobResult result) {
      auto ex = asio::get_associated_executor(*shared_handler);
      asio::post(ex, [shared_handler, result = std::move(result)]() mutable { (*shared_handler)(std::move(result)); });
    });
    queued();
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(JobResult)>(std::move(initiate),
                                                                               asio::use_awaitable);
}

}  // namespace

ServerLink::ServerLink(const SSHService& ssh, BlockingPool& pool, SshTarget target)
    : ssh_(ssh), pool_(&pool), target_(std::move(target)), shared_(std::make_shared<Shared>()) {}

ServerLink::~ServerLink() {
  if (in_flight_ > 0) {
    shared_->queue.abandon("操作已取消");
  } else {
    shared_->queue.close();
  }
  // An idle connection is closed here (without waiting for the server); a
  // thread that still drives it closes it when its commands have ended.
  std::unique_ptr<SshConnection> idle;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->driving) idle = std::move(shared_->connection);
  }
}

void ServerLink::wake_driver() {
  if (!shared_->claim()) return;
  pool_->post([shared = shared_, ssh = ssh_, target = target_] { drive(shared, ssh, target); });
}

awaitable<JobResult> ServerLink::run(RemoteJob& job) {
  ++in_flight_;
  const std::function<void()> queued = [this] { wake_driver(); };
  JobResult result = co_await submit(shared_->queue, job, queued);
  --in_flight_;
  co_return result;
}

awaitable<CommandOutcome> ServerLink::command(const std::string& command, int timeout) {
  RemoteJob job = command_job(command, timeout);
  const JobResult result = co_await run(job);
  co_return result.outcome();
}

awaitable<CommandOutcome> ServerLink::script(const std::string& script, int timeout) {
  RemoteJob job = script_job(script, timeout);
  const JobResult result = co_await run(job);
  co_return result.outcome();
}

}  // namespace velmora
