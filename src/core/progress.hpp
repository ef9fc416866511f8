#pragma once
// Where a long piece of work reports as it runs: its console lines, then
// how it ended. The task list implements it (tasks/task.hpp); work that
// runs on its own, such as the scheduled traffic round, asks for one per run.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace velmora {

class Progress {
 public:
  virtual ~Progress() = default;
  // Lines written here go to the panel's console as before, and to whoever
  // watches the work.
  virtual std::ostream& console() = 0;
  // Called once, on the event loop.
  virtual void finish(bool ok, std::string result) = 0;
};

using ProgressFactory = std::function<std::shared_ptr<Progress>()>;

}  // namespace velmora
