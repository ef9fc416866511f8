// The task list: ids, console lines from any thread, and what a restart keeps.
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "tasks/task_list.hpp"
#include "unit/storage/storage_fixture.hpp"

namespace velmora {
namespace {

using tasks::TaskList;
using tasks::TaskState;

struct TaskListTest : test::StorageTest {
  asio::io_context loop;
  std::ostringstream console;
};

TEST_F(TaskListTest, IdsChosenByThePageAreTakenWhenWellFormedAndFree) {
  TaskList list(loop, db, console);
  struct Case {
    std::optional<std::string> wanted;
    bool kept;
  };
  for (const Case& c : {Case{"page-chosen_id-01", true}, Case{"page-chosen_id-01", false} /* taken */,
                        Case{"short", false}, Case{"has space 12345", false}, Case{"../../etc/passwd", false},
                        Case{std::string(65, 'a'), false}, Case{std::nullopt, false}}) {
    auto task = list.start("deploy", c.wanted);
    EXPECT_TRUE(TaskList::acceptable_id(task->id())) << task->id();
    if (c.kept) {
      EXPECT_EQ(task->id(), *c.wanted);
    } else if (c.wanted) {
      EXPECT_NE(task->id(), *c.wanted);
    }
    EXPECT_EQ(list.find(task->id()), task);
  }
  EXPECT_EQ(list.running_count(), 7u);
}

TEST_F(TaskListTest, LinesFromAWorkerThreadComeInOrderBeforeTheEnd) {
  TaskList list(loop, db, console);
  auto task = list.start("server_init");
  // The shape of remote work: lines written on a worker thread while the
  // loop goes on, then the end reported on the loop once the work is done.
  auto busy = asio::make_work_guard(loop);
  std::thread worker([&] {
    for (int i = 1; i <= 50; ++i) {
      if (i % 2) task->console() << "第 " << i << " 行\n";
      else task->console() << "第 " << i << std::flush << " 行" << std::endl;  // a line in two writes
    }
    task->console() << "没有换行的结尾";
    asio::post(loop, [&] {
      task->finish(true, "完成");
      busy.reset();
    });
  });
  loop.run();
  worker.join();
  ASSERT_EQ(task->state(), TaskState::SUCCEEDED);
  ASSERT_EQ(task->lines().size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(task->lines()[i].text, "第 " + std::to_string(i + 1) + " 行");
  EXPECT_EQ(task->lines()[50].text, "没有换行的结尾") << "a last line without its newline is kept at the end";
  EXPECT_NE(console.str().find("第 50 行\n没有换行的结尾"), std::string::npos) << "the panel's console gets everything";
}

TEST_F(TaskListTest, ARestartKeepsTheNewestTasksAndMarksRunningOnesInterrupted) {
  TaskList list(loop, db, console);
  // On the event loop, as the panel runs its tasks.
  asio::post(loop, [&] {
    for (int i = 0; i < 205; ++i) {
      auto task = list.start("traffic_round", "round-" + std::to_string(1000 + i));
      task->set_object({"fleet", std::nullopt, "定时流量检查"});
      task->console() << "第 " << i << " 轮" << std::endl;
      task->finish(i % 3 != 0, "结果 " + std::to_string(i));
    }
    auto cut = list.start("deploy", "deploy-cut-short");
    cut->set_object({"node", std::nullopt, "东京 @ 东京-1"});
    cut->set_retry({{"method", "POST"}, {"url", "/api/nodes/deploy"}, {"body", {{"server_id", 1}}}});
    cut->console() << "[*] 连接服务器" << std::endl;
    // The panel stops here: the deployment never ends.
  });
  loop.run();
  EXPECT_EQ(text("SELECT count(*) FROM panel_tasks"), std::to_string(TaskList::kKeptTasks));

  TaskList again(loop, db, console);
  again.load();
  const auto recent = again.recent(500, false);
  ASSERT_EQ(recent.size(), TaskList::kKeptTasks);
  EXPECT_EQ(recent.front()->id(), "deploy-cut-short");
  EXPECT_EQ(recent.back()->id(), "round-1006") << "the oldest six are gone";
  EXPECT_EQ(again.running_count(), 0u);

  const auto cut = recent.front()->record();
  EXPECT_EQ(cut["state"], "interrupted");
  EXPECT_EQ(cut["result"], "面板重启，任务已中断");
  EXPECT_EQ(cut["object"]["name"], "东京 @ 东京-1");
  EXPECT_EQ(cut["retry"]["url"], "/api/nodes/deploy");
  EXPECT_EQ(cut["lines"].size(), 1u);
  EXPECT_EQ(cut["lines"][0]["text"], "[*] 连接服务器");

  const auto round = again.find("round-1204")->record();
  EXPECT_EQ(round["state"], "failed");
  EXPECT_EQ(round["result"], "结果 204");
  EXPECT_EQ(round["lines"][0]["text"], "第 204 轮");
  EXPECT_EQ(again.find("round-1203")->record()["state"], "succeeded");
  // Stored as interrupted, so a second restart does not count it again.
  TaskList third(loop, db, console);
  third.load();
  EXPECT_EQ(third.find("deploy-cut-short")->record()["ended_at"], cut["ended_at"]);
}

}  // namespace
}  // namespace velmora
