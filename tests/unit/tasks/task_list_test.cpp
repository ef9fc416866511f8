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

  EXPECT_FALSE(again.find("round-1204")->lines_loaded()) << "lines are read when asked for";
  EXPECT_EQ(again.find("round-1204")->summary()["line_count"], 1);
  const auto round = again.with_lines(again.find("round-1204"))->record();
  EXPECT_EQ(round["state"], "failed");
  EXPECT_EQ(round["result"], "结果 204");
  EXPECT_EQ(round["lines"][0]["text"], "第 204 轮");
  EXPECT_EQ(again.find("round-1203")->record()["state"], "succeeded");
  // Stored as interrupted, so a second restart does not count it again.
  TaskList third(loop, db, console);
  third.load();
  EXPECT_EQ(third.find("deploy-cut-short")->record()["ended_at"], cut["ended_at"]);
}

// What a task keeps of its output is bounded: lines past 1 MiB are counted,
// a long line (or text that never ends its line) is cut at 16 KiB, and a
// record stored larger by an older version is read within the same bounds.
TEST_F(TaskListTest, OutputIsCappedWhenWrittenAndWhenRead) {
  TaskList list(loop, db, console);
  asio::post(loop, [&] {
    auto task = list.start("server_init", "noisy-task-01");
    task->console() << std::string(100000, 'x') << "\n";
    task->console() << std::string(16383, 'y') + "\xe4\xbd\xa0\n";  // the cut falls inside the character
    for (int i = 0; i < 300; ++i) task->console() << std::string(8000, 'z') << "\n";
    task->console() << std::string(50000, 'n');  // no newline at all
    task->finish(true, "完成");
  });
  loop.run();
  const auto kept = list.find("noisy-task-01")->record();
  EXPECT_EQ(kept["lines"][0]["text"].get<std::string>().size(), tasks::Task::kMaxLineBytes);
  EXPECT_EQ(kept["lines"][1]["text"].get<std::string>().size(), 16383u) << "not inside a character";
  std::size_t bytes = 0;
  for (const auto& line : kept["lines"]) bytes += line["text"].get<std::string>().size();
  EXPECT_LE(bytes, tasks::Task::kMaxOutputBytes);
  EXPECT_GT(kept["lines_dropped"].get<std::size_t>(), 100u);
  EXPECT_EQ(kept["line_count"].get<std::size_t>() + kept["lines_dropped"].get<std::size_t>(), 1u + 1u + 300u + 1u);
  EXPECT_LT(std::stoul(text("SELECT length(record) FROM panel_tasks WHERE id = 'noisy-task-01'")), 2u << 20);

  // A record of 60 MB, as an older version could store.
  nlohmann::ordered_json huge = {{"id", "huge-task-0001"}, {"kind", "deploy"}, {"state", "failed"},
                                 {"started_at", "2026-12-01T00:00:00"}, {"result", "失败"}, {"line_count", 30000}};
  huge["lines"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 30000; ++i) huge["lines"].push_back({{"at", "2026-12-01T00:00:00"}, {"text", std::string(2000, 'h')}});
  db.write([&] {
    db.connection().exec("DELETE FROM panel_tasks");
    SQLite::Statement insert(db.connection(), "INSERT INTO panel_tasks (id, started_at, record) VALUES (?, ?, ?)");
    insert.bind(1, "huge-task-0001");
    insert.bind(2, "2026-12-01 00:00:00.000000");
    insert.bind(3, huge.dump());
    insert.exec();
  });
  huge = nullptr;
  TaskList again(loop, db, console);
  again.load();
  auto task = again.find("huge-task-0001");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->summary()["line_count"], 30000);
  const auto read = again.with_lines(task)->record();
  EXPECT_EQ(read["lines"].size(), tasks::Task::kMaxOutputBytes / 2000);
  EXPECT_EQ(read["lines_dropped"], 30000 - tasks::Task::kMaxOutputBytes / 2000);
}

}  // namespace
}  // namespace velmora
