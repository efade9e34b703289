// The conversion queue with fake ffmpeg programs: its bound on running conversions and their
// order, cancelling (waiting, running, finished, racing the end), progress, and abandoning.
#include "conversion/conversions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conversion/conversion_worker.h"
#include "conversion/output_claims.h"
#include "platform/process.h"
#include "support/fake_child_runner.h"
#include "support/test_support.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;
using testing::write_script;

using testing::wait_until;

class QueueTest : public ::testing::Test {
 protected:
  // A fake ffmpeg that notes its start in "<dir>/started" (its input's name), waits until
  // "<dir>/go-<name>" exists, writes a GIF and notes its end in "<dir>/ended".
  QueueTest() {
    write_script(dir_ / "ffmpeg",
                 "prev=; input=\nfor a; do [ \"$prev\" = -i ] && input=$a; prev=$a; last=$a; done\n"
                 "name=$(basename \"$input\")\n"
                 "echo \"$name\" >> '" + (dir_ / "started").string() + "'\n"
                 // ffmpeg empties its output as it starts
                 ": > \"$last\"\n"
                 "echo $$ > '" + (dir_ / "pid-").string() + "'\"$name\"\n"
                 "while [ ! -e '" + (dir_ / "go-").string() + "'\"$name\" ]; do sleep 0.01; done\n" +
                 testing::WRITE_TINY_GIF_TO_LAST +
                 "echo \"$name\" >> '" + (dir_ / "ended").string() + "'\n");
    fs::create_directories(dir_ / "uploads");
    fs::create_directories(dir_ / "outputs");
  }

  // A task as the request hands it over: its record in the table, its input copy made and its
  // output path claimed.
  ConversionJob task(const std::string& id) {
    const std::string input = (dir_ / "uploads" / id).string();
    write_file(input, "video");
    const std::string output = claim_output_path((dir_ / "outputs").string(), id + ".gif",
                                                 /*overwrite=*/true)
                                   .path;
    tasks_db_.insert(id, output);
    return ConversionJob{(dir_ / "ffmpeg").string(), input, output, 0.0, std::nullopt,
                         whole_number(10), whole_number(80), 1.0, GifQuality::Standard};
  }
  void go(const std::string& id) { write_file(dir_ / ("go-" + id), ""); }
  std::vector<std::string> lines(const std::string& name) {
    return testing::lines_of(read_file(dir_ / name));
  }
  std::string state(const std::string& id) {
    return tasks_db_.copy_one(id).value().value("state", "");
  }
  // Cancels as the cancel route does and waits for the outcome (at most 20 s).
  static std::optional<ConversionQueue::CancelOutcome> cancel_and_wait(ConversionQueue& queue,
                                                                       const std::string& id) {
    auto outcome = std::make_shared<std::promise<ConversionQueue::CancelOutcome>>();
    std::future<ConversionQueue::CancelOutcome> told = outcome->get_future();
    queue.cancel(id, [outcome](ConversionQueue::CancelOutcome o) { outcome->set_value(o); });
    if (told.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return told.get();
  }

  ScopedTempDir dir_;
  testing::LogCapture log_;
  TaskTable tasks_db_;
  TaskEvents events_;
  Leftovers leftovers_;
};

TEST_F(QueueTest, RunsAtMostItsBoundAtOnceInArrivalOrder) {
  ConversionQueue queue(tasks_db_, events_, leftovers_, 2);
  const std::vector<std::string> ids = {"t1", "t2", "t3", "t4", "t5"};
  for (const std::string& id : ids) queue.submit(id, task(id));
  ASSERT_TRUE(wait_until([&] { return lines("started").size() == 2; }));
  std::this_thread::sleep_for(200ms);  // a third would have started by now
  std::vector<std::string> first_two = lines("started");
  std::sort(first_two.begin(), first_two.end());  // they start at the same moment
  EXPECT_EQ(first_two, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(state("t3"), "PENDING");
  // Waiting tasks report no progress yet; their copies wait with them.
  ASSERT_TRUE(queue.progress("t5").has_value());
  EXPECT_EQ(queue.progress("t5")->fraction, 0.0);
  EXPECT_FALSE(queue.progress("t5")->eta_seconds.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "uploads" / "t5"));

  go("t2");
  ASSERT_TRUE(wait_until([&] { return lines("started").size() == 3; }));
  EXPECT_EQ(lines("started").back(), "t3") << "the next in arrival order";
  for (const std::string& id : ids) go(id);
  queue.wait_until_idle();
  const std::vector<std::string> started = lines("started");
  ASSERT_EQ(started.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(started.begin() + 2, started.begin() + 3),
            std::vector<std::string>{"t3"});
  for (const std::string& id : ids) EXPECT_EQ(state(id), "SUCCESS") << id;
  EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));
}

TEST_F(QueueTest, CancelTakesAWaitingTaskOutOrStopsARunningOne) {
  ConversionQueue queue(tasks_db_, events_, leftovers_, 1);
  queue.submit("running", task("running"));
  queue.submit("waiting", task("waiting"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "pid-running"); }));

  EXPECT_EQ(cancel_and_wait(queue, "waiting"), ConversionQueue::CancelOutcome::Cancelled);
  EXPECT_EQ(tasks_db_.copy_one("waiting").value(),
            (ordered_json{{"state", "FAILURE"},
                          {"output_path", (dir_ / "outputs" / "waiting.gif").string()},
                          {"error", CANCELLED_MESSAGE}}));
  EXPECT_FALSE(fs::exists(dir_ / "uploads" / "waiting"));

  // The running one writes part of its GIF, then is stopped: its child and files are gone.
  write_file(dir_ / "outputs" / ".running.part.gif", "GIF89a half");
  EXPECT_EQ(cancel_and_wait(queue, "running"), ConversionQueue::CancelOutcome::Cancelled);
  EXPECT_EQ(state("running"), "FAILURE");
  EXPECT_EQ(tasks_db_.copy_one("running").value()["error"], CANCELLED_MESSAGE);
  const long pid = std::stol(read_file(dir_ / "pid-running"));
  EXPECT_TRUE(wait_until([&] { return testing::process_has_ended(pid); }));
  EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outputs"));
  EXPECT_TRUE(lines("ended").empty()) << "the cancelled ffmpeg went on";
  const std::string logged = log_.contents();
  EXPECT_NE(logged.find(" - app - INFO - Task running cancelled by the user.\n"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" - app - INFO - Task waiting cancelled by the user.\n"), std::string::npos);

  // A finished task and one the queue never had.
  EXPECT_EQ(cancel_and_wait(queue, "running"), ConversionQueue::CancelOutcome::AlreadyFinished);
  EXPECT_EQ(cancel_and_wait(queue, "nobody"), ConversionQueue::CancelOutcome::Unknown);
}

// With children that start and end when the test says: a cancel that comes before the task's
// child has started, or while it runs, returns at once and answers only once the worker has
// wound down.
TEST_F(QueueTest, CancelAnswersOnceTheWorkerHasWoundDown) {
  const struct {
    std::string input;
    bool child_runs;
  } cases[] = {{"before its child started", false}, {"while its child runs", true}};
  for (const auto& c : cases) {
    testing::FakeChildRunner runner;
    ConversionQueue queue(tasks_db_, events_, leftovers_, 1, runner);
    const std::string id = c.child_runs ? "runs" : "starts-late";
    queue.submit(id, task(id));
    ASSERT_TRUE(runner.wait_for_run(0)) << c.input;
    if (c.child_runs) {
      ASSERT_TRUE(runner.start(0)) << c.input;
      runner.hold_after_kill(0);
    }
    std::promise<ConversionQueue::CancelOutcome> told;
    std::future<ConversionQueue::CancelOutcome> answer = told.get_future();
    queue.cancel(id, [&told](ConversionQueue::CancelOutcome o) { told.set_value(o); });
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << c.input;
    EXPECT_EQ(state(id), "PENDING") << c.input;
    EXPECT_EQ(runner.killed(0), c.child_runs) << c.input;
    if (c.child_runs) {
      ASSERT_TRUE(runner.release(0)) << c.input;
    } else {
      // Its start comes after the cancel: it is refused and killed as it starts.
      ASSERT_TRUE(runner.start(0)) << c.input;
      EXPECT_TRUE(runner.killed(0)) << c.input;
    }
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << c.input;
    EXPECT_EQ(answer.get(), ConversionQueue::CancelOutcome::Cancelled) << c.input;
    EXPECT_EQ(tasks_db_.copy_one(id).value()["error"], CANCELLED_MESSAGE) << c.input;
    EXPECT_FALSE(fs::exists(dir_ / "uploads" / id)) << c.input;
  }
}

TEST_F(QueueTest, CancelRacingTheEndLeavesOneFinalState) {
  ConversionQueue queue(tasks_db_, events_, leftovers_, 4);
  for (int round = 0; round < 30; ++round) {
    const std::string id = "race" + std::to_string(round);
    queue.submit(id, task(id));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / ("pid-" + id)); }));
    go(id);  // ffmpeg ends about now
    std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
    const std::optional<ConversionQueue::CancelOutcome> outcome = cancel_and_wait(queue, id);
    ASSERT_TRUE(outcome) << id;
    ASSERT_TRUE(wait_until([&] { return state(id) != "PENDING"; })) << id;
    const ordered_json record = tasks_db_.copy_one(id).value();
    const fs::path gif = dir_ / "outputs" / (id + ".gif");
    if (*outcome == ConversionQueue::CancelOutcome::Cancelled) {
      EXPECT_EQ(record["state"], "FAILURE") << id;
      EXPECT_EQ(record["error"], CANCELLED_MESSAGE) << id;
      EXPECT_FALSE(fs::exists(gif)) << id;
    } else {
      EXPECT_EQ(*outcome, ConversionQueue::CancelOutcome::AlreadyFinished) << id;
      EXPECT_EQ(record, (ordered_json{{"state", "SUCCESS"}, {"output_path", gif.string()}})) << id;
      EXPECT_TRUE(fs::exists(gif)) << id;
    }
  }
}

TEST_F(QueueTest, ProgressRisesFromTheLinesFfmpegPrintsAndNeverGoesBack) {
  // Progress lines end in "\r"; one goes backwards and one has no time.
  write_script(dir_ / "ffmpeg",
               "for last; do :; done\n"
               "for t in 01.00 02.00 01.50 N/A 03.00 03.50; do\n"
               "  printf 'frame=1 fps=0 q=0 size=1kB time=00:00:%s bitrate=1 speed=1x  \\r' $t >&2\n"
               "  sleep 0.3\ndone\n" + std::string(testing::WRITE_TINY_GIF_TO_LAST));
  // The watcher and what it fills outlive the queue, whose thread may still publish as the
  // test ends.
  std::vector<double> seen;
  std::vector<std::optional<double>> etas;
  std::mutex mutex;
  std::function<void()> watch;
  ConversionQueue queue(tasks_db_, events_, leftovers_, 1);
  ConversionJob job = task("p");
  job.conversion_duration = 4.0;
  watch = [&] {
    if (std::optional<TaskProgress> p = queue.progress("p")) {
      std::lock_guard lock(mutex);
      seen.push_back(p->fraction);
      etas.push_back(p->eta_seconds);
    }
    events_.subscribe_once("p", watch);
  };
  events_.subscribe_once("p", watch);
  queue.submit("p", job);
  queue.wait_until_idle();
  std::lock_guard lock(mutex);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0.25);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << i;
  EXPECT_NE(std::find(seen.begin(), seen.end(), 0.75), seen.end());
  EXPECT_EQ(state("p"), "SUCCESS");
  // No time left is told before half a second of work; later ones shrink.
  EXPECT_FALSE(etas.front().has_value());
  std::vector<double> told;
  for (const auto& eta : etas) {
    if (eta) told.push_back(*eta);
  }
  ASSERT_GE(told.size(), 2u);
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_LE(told[i], told[i - 1]) << i;
}

TEST_F(QueueTest, AbandonStopsChildrenAndRemovesCopiesOfRunningAndWaitingTasks) {
  ConversionQueue queue(tasks_db_, events_, leftovers_, 1);
  queue.submit("running", task("running"));
  queue.submit("waiting", task("waiting"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "pid-running"); }));
  write_file(dir_ / "outputs" / ".running.part.gif", "GIF89a half");
  queue.abandon();
  const long pid = std::stol(read_file(dir_ / "pid-running"));
  EXPECT_TRUE(wait_until([&] { return testing::process_has_ended(pid); }));
  EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outputs"));
  // The records stay as they were for the history to save.
  EXPECT_EQ(state("running"), "PENDING");
  EXPECT_EQ(state("waiting"), "PENDING");
  // After the end nothing starts.
  queue.submit("late", task("late"));
  EXPECT_EQ(state("late"), "FAILURE");
  EXPECT_FALSE(fs::exists(dir_ / "uploads" / "late"));
}

// A GIF made again over an older one (overwrite): ffmpeg empties its file as it starts, and the
// older GIF stays whole when the new one is cancelled or the program ends first.
TEST_F(QueueTest, OlderGifStaysWholeWhenItsReplacementIsStopped) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "abandoned");
    ConversionQueue queue(tasks_db_, events_, leftovers_, 1);
    const fs::path older = dir_ / "outputs" / "again.gif";
    write_file(older, "an older GIF");
    queue.submit("again", task("again"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "pid-again"); }));
    if (cancel) {
      EXPECT_EQ(cancel_and_wait(queue, "again"), ConversionQueue::CancelOutcome::Cancelled);
    } else {
      queue.abandon();
    }
    EXPECT_EQ(read_file(older), "an older GIF");
    EXPECT_EQ(testing::names_in(dir_ / "outputs"), std::vector<std::string>{"again.gif"});
    fs::remove(dir_ / "pid-again");
    fs::remove(dir_ / "started");
  }
}

// A name taken since the task was accepted, by another program writing the same folder: the
// task leaves that file alone and puts its GIF under the next free number.
TEST_F(QueueTest, NameTakenMeanwhileIsNumberedAgain) {
  ConversionQueue queue(tasks_db_, events_, leftovers_, 1);
  queue.submit("first", task("first"));
  ConversionJob second = task("second");
  second.unnumbered_name = "second.gif";
  queue.submit("second", second);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "pid-first"); }));
  write_file(dir_ / "outputs" / "second.gif", "another program's GIF");
  go("first");
  go("second");
  queue.wait_until_idle();
  EXPECT_EQ(read_file(dir_ / "outputs" / "second.gif"), "another program's GIF");
  const ordered_json record = tasks_db_.copy_one("second").value();
  EXPECT_EQ(record["state"], "SUCCESS");
  EXPECT_EQ(record["output_path"], (dir_ / "outputs" / "second (2).gif").string());
  EXPECT_EQ(read_file(dir_ / "outputs" / "second (2).gif").substr(0, 6), "GIF89a");
  EXPECT_NE(log_.contents().find(" - app - WARNING - Task second: "), std::string::npos)
      << log_.contents();
}

// What a task may leave behind stays in the process's record exactly while it is not done with:
// its input copy and claim, and what its conversion owns; nothing once it has ended, ran or not.
TEST_F(QueueTest, TheRecordOfLeftoversListsWhatRunsAndForgetsWhatEnded) {
  const fs::path record = dir_ / "running" / (std::to_string(::getpid()) + ".json");
  leftovers_.keep_record_in(dir_ / "running");
  auto recorded = [&] {
    std::vector<std::string> paths;
    if (fs::exists(record)) paths = ordered_json::parse(read_file(record))["paths"];
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  ConversionQueue queue(tasks_db_, events_, leftovers_, 1);
  std::vector<std::string> expected;
  for (const char* id : {"running", "waiting"}) {
    ConversionJob job = task(id);
    // As the request does before it hands the task over.
    leftovers_.add(job.input_path);
    leftovers_.add(temporary_path_for(job.output_path));
    if (std::string(id) == "running") {
      expected = {job.input_path, temporary_path_for(job.output_path)};
    }
    queue.submit(id, job);
  }
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "pid-running"); }));
  EXPECT_EQ(cancel_and_wait(queue, "waiting"), ConversionQueue::CancelOutcome::Cancelled);
  const fs::path sample = dir_ / "sample.gif";
  std::vector<std::string> beside;
  queue.run_beside([&](ConversionControl& control) {
    control.owns_file(sample.string());
    beside = recorded();
  });
  expected.push_back(sample.string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(beside, expected);
  go("running");
  queue.wait_until_idle();
  EXPECT_EQ(state("running"), "SUCCESS");
  // Forgotten once the queue's lock is let go, a moment after the task left.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(record); })) << read_file(record);
}

// A size estimate runs beside the queue: the end of the program stops its child and removes its
// files, also for a child that started just as the end came and is known to the queue only a
// moment later; work begun after the end is told to stop at once.
TEST_F(QueueTest, AbandonStopsWhatRunsBesideTheQueue) {
  for (const auto registered_after : {0ms, 200ms}) {
    SCOPED_TRACE("child registered after " + std::to_string(registered_after.count()) + " ms");
    ConversionQueue queue(tasks_db_, events_, leftovers_, 1);
    const fs::path sample = dir_ / "sample.gif";
    std::promise<ChildHandle> spawned;
    std::thread beside([&] {
      queue.run_beside([&](ConversionControl& control) {
        control.owns_file(sample.string());
        RunOptions options;
        options.on_started = [&](ChildHandle started) {
          spawned.set_value(started);
          std::this_thread::sleep_for(registered_after);  // the end may come meanwhile
          if (!control.child_started(started)) kill_child(started);
        };
        run_process({"/bin/sh", "-c", "echo part > '" + sample.string() + "'; exec sleep 30"},
                    options);
      });
    });
    const ChildHandle child = spawned.get_future().get();
    queue.abandon();
    EXPECT_TRUE(testing::process_has_ended(child));
    EXPECT_FALSE(fs::exists(sample));
    beside.join();
    StopReason later = StopReason::None;
    queue.run_beside([&](ConversionControl& control) { later = control.stop_reason(); });
    EXPECT_EQ(later, StopReason::Abandoned);
  }
}

}  // namespace
}  // namespace kalvoro
