// Conversions through the real kalvoro-server binary with the real ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ScopedTempDir;

// Where a kalvoro-server runs: its current folder and HOME (folders of its own when empty),
// FFMPEG_PATH (none when empty), and what else its environment holds (GIFSICLE_PATH and the like).
struct ServerSetup {
  fs::path work = {};
  fs::path home = {};
  std::string ffmpeg_path = {};
  std::map<std::string, std::string> environment = {};
};

// kalvoro-server on a port of the system's choosing.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerSetup& setup = {})
      : work_dir_(setup.work.empty() ? own_work_.path() : setup.work),
        home_dir_(setup.home.empty() ? own_home_.path() : setup.home) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(work_dir_.c_str()) != 0) ::_exit(120);
      ::setenv("HOME", home_dir_.c_str(), 1);
      if (setup.ffmpeg_path.empty()) {
        ::unsetenv("FFMPEG_PATH");
      } else {
        ::setenv("FFMPEG_PATH", setup.ffmpeg_path.c_str(), 1);
      }
      ::unsetenv("FFPROBE_PATH");
      for (const auto& [name, value] : setup.environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl(KALVORO_SERVER_BIN, KALVORO_SERVER_BIN, "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Kept open: a server writing to a closed pipe would die of SIGPIPE.
    stdout_ = out[0];
    std::string line = read_line(stdout_);
    static const std::regex LISTENING(
        "Kalvoro service listening on http://127\\.0\\.0\\.1:(\\d+)/\\?key=([0-9a-f]{64})");
    std::smatch match;
    if (!std::regex_match(line, match, LISTENING)) {
      stop();
      throw std::runtime_error("kalvoro-server said: " + line);
    }
    port_ = std::stoi(match[1]);
    key_ = match[2];
  }

  ~ServerProcess() { stop(); }

  const fs::path& work_dir() const { return work_dir_; }

  // Ends the server at once, as a crash or a power cut would: nothing of its own end runs.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Sends SIGTERM and waits for the end (at most 20 s): its exit status, or -1 when it did not
  // end or a signal ended it.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = testing::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Builds a new client on each call, so threads that call this at the same time do not share a
  // connection.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    client.set_bearer_token_auth(key_);
    return client;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  // The first line of the server's standard output, waiting at most 20 s for it.
  static std::string read_line(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The 100 ms wait keeps the loop coming back to its deadline even when the server prints
      // nothing.
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char c;
      // End of file means the child has exited. It can be seen here because the parent closed its
      // own copy of the write end after the fork.
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  ScopedTempDir own_work_;
  ScopedTempDir own_home_;
  fs::path work_dir_;
  fs::path home_dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string key_;
};

// Standard output of a shell command.
std::string capture(const std::string& command) {
  // A command that cannot be started gives empty text, and the exit status is dropped, so callers
  // judge by the output alone.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The zeros stay when ffprobe prints nothing usable, which then fails the comparisons in the
// tests.
struct GifFacts {
  int width = 0;
  int frames = 0;
};

GifFacts probe_gif(const fs::path& gif) {
  // -count_frames makes ffprobe decode the stream and count, rather than trust a frame count in
  // the file's header.
  std::istringstream out(capture(
      "ffprobe -v error -count_frames -select_streams v:0 "
      "-show_entries stream=width,nb_read_frames -of csv=p=0 '" + gif.string() + "'"));
  GifFacts facts;
  char comma;
  // The csv line is the width, a comma and the frame count: "120,20" gives width 120 and frames
  // 20.
  out >> facts.width >> comma >> facts.frames;
  return facts;
}

// Polls the status route every 50 ms until the task is final; the last reply.
ordered_json wait_final(const ServerProcess& server, const std::string& task_id) {
  httplib::Client client = server.client();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  ordered_json reply;
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Result res = client.Get("/status/" + task_id);
    // A failed read or another status is not final either; the loop tries again until the
    // deadline.
    if (res && res->status == 200) {
      reply = ordered_json::parse(res->body, nullptr, false);
      // Any state but "PENDING" ends the wait, "FAILURE" included, so callers must check which one
      // they got.
      if (reply.is_object() && reply.value("state", "") != "PENDING") return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Records the failure without leaving the caller, which matters where reader threads still have
  // to be stopped and joined.
  ADD_FAILURE() << "task " << task_id << " never finished; last reply " << reply.dump();
  return reply;
}

// The worker removes its copy just after the record is final, so allow it a moment.
bool becomes_empty(const fs::path& dir) {
  // 200 rounds of 10 ms allow about two seconds.
  for (int i = 0; i < 200; ++i) {
    if (fs::is_empty(dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so each has its own server. Members are destroyed
// in reverse order: server_ stops before the source video's folder goes.
class ConvertEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = videos_ / "clip.mp4";
    testing::make_test_video(video_, 3.0, "160x120", 25);
  }

  // Posts a conversion of the fixture video with extra members; the reply.
  httplib::Result post(const ordered_json& fields) {
    // update() overwrites members of the same name, so a test could also replace input_path
    // through its fields.
    ordered_json body = {{"input_path", video_.string()}};
    body.update(fields);
    return server_.client().Post("/convert", body.dump(), "application/json");
  }

  ScopedTempDir videos_;
  fs::path video_;
  ServerProcess server_;
};

TEST_F(ConvertEndToEndTest, ConvertsTheRequestedStretchAtTheRequestedSize) {
  struct Case {
    ordered_json fields;
    int width;
    int frames;
  };
  // Frame counts follow from length times rate: 0.5 to 2.5 is 2 s, at 10 fps 20 frames; the whole
  // 3 s clip at 5 fps gives 15. The second case sends the same times as text, one padded with
  // spaces.
  const Case cases[] = {
      {{{"start_time", 0.5}, {"end_time", "2.5"}, {"fps", 10}, {"width", 120},
        {"high_quality", false}, {"output_filename", "plain.gif"}},
       120, 20},
      {{{"start_time", "0.5"}, {"end_time", " 2.5 "}, {"fps", "10"}, {"width", 80},
        {"high_quality", true}, {"output_filename", "palette.gif"}},
       80, 20},
      {{{"fps", 5}, {"width", 100}, {"output_filename", "whole.gif"}}, 100, 15},
  };
  for (const Case& c : cases) {
    httplib::Result res = post(c.fields);
    ASSERT_TRUE(res) << c.fields.dump();
    ASSERT_EQ(res->status, 202) << c.fields.dump() << " " << res->body;
    std::string task_id = ordered_json::parse(res->body).at("task_id");

    ordered_json status = wait_final(server_, task_id);
    ASSERT_EQ(status.value("state", ""), "SUCCESS") << c.fields.dump() << " " << status.dump();
    // The record's path is relative to the server's working folder, not to that of this test.
    fs::path gif = server_.work_dir() / status.value("output_path", "");
    EXPECT_EQ(gif, server_.work_dir() / "outputs" / c.fields.value("output_filename", ""));
    ASSERT_TRUE(fs::is_regular_file(gif)) << gif;
    GifFacts facts = probe_gif(gif);
    EXPECT_EQ(facts.width, c.width) << c.fields.dump();
    EXPECT_EQ(facts.frames, c.frames) << c.fields.dump();
  }
  EXPECT_TRUE(becomes_empty(server_.work_dir() / "uploads"));
  EXPECT_TRUE(fs::is_regular_file(video_)) << "the source was touched";
}

TEST_F(ConvertEndToEndTest, AStartPastTheEndIsRefusedWithoutACopyLeft) {
  // The clip is 3 s long, so a start of 5 lies past its end; a start and end of 1 leave a length
  // of zero.
  for (const ordered_json& fields :
       {ordered_json{{"start_time", 5}}, ordered_json{{"start_time", 1}, {"end_time", "1"}}}) {
    httplib::Result res = post(fields);
    ASSERT_TRUE(res) << fields.dump();
    EXPECT_EQ(res->status, 400) << fields.dump();
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false),
              ordered_json({{"error", "Conversion duration must be positive."}}))
        << fields.dump() << " " << res->body;
    // Checked without waiting: no worker exists for a refused request, so the copy must be gone
    // when the reply arrives.
    EXPECT_TRUE(fs::is_empty(server_.work_dir() / "uploads")) << fields.dump();
  }
  EXPECT_TRUE(fs::is_empty(server_.work_dir() / "outputs"));
}

// A status reply that is neither a fresh nor a finished record.
std::string half_finished(const ordered_json& reply, const std::string& output_path) {
  // An empty string means the reply is sound; other returns say what is wrong with it.
  if (!reply.is_object()) return "not an object";
  std::string state = reply.value("state", "");
  if (reply.value("output_path", "") != output_path) return "wrong output_path";
  if (state == "PENDING" || state == "SUCCESS") {
    return reply.contains("error") ? state + " with an error" : "";
  }
  if (state == "FAILURE") return reply.contains("error") ? "" : "FAILURE without an error";
  return "state " + state;
}

TEST_F(ConvertEndToEndTest, ManyConversionsAtOnceEachEndWithItsOwnGif) {
  constexpr int COUNT = 16;
  // Sized before the threads start, so each thread writes its own element and needs no lock.
  std::vector<std::string> task_ids(COUNT);
  std::vector<int> statuses(COUNT, 0);
  std::vector<std::string> post_errors(COUNT);
  std::vector<std::thread> posters;
  for (int i = 0; i < COUNT; ++i) {
    posters.emplace_back([&, i] {
      // Starts run from 0 to 0.8 s, inside the 3 s clip, and widths from 64 to 124 in steps of 4.
      // No two conversions share a width, so a swapped GIF shows.
      httplib::Result res = post({{"start_time", 0.2 * (i % 5)},
                                  {"fps", 8},
                                  {"width", 64 + 4 * i},
                                  {"high_quality", i % 2 == 0},
                                  {"output_filename", "clip-" + std::to_string(i) + ".gif"}});
      if (!res) {
        post_errors[i] = httplib::to_string(res.error());
        return;
      }
      statuses[i] = res->status;
      ordered_json reply = ordered_json::parse(res->body, nullptr, false);
      if (reply.is_object() && reply.contains("task_id")) task_ids[i] = reply["task_id"];
    });
  }
  for (std::thread& poster : posters) poster.join();
  for (int i = 0; i < COUNT; ++i) {
    // Asserted after the join, because returning from the test with a joinable std::thread would
    // end the whole program.
    ASSERT_EQ(statuses[i], 202) << "conversion " << i << " " << post_errors[i];
  }

  // Readers hammer the status route while the conversions run.
  std::atomic<bool> all_final{false};
  std::atomic<int> reads{0};
  std::vector<std::string> faults(4);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      httplib::Client client = server_.client();
      // A reader stops at its first fault, which stays in its own slot until the main thread reads
      // it after the join.
      while (!all_final && faults[r].empty()) {
        for (int i = 0; i < COUNT && faults[r].empty(); ++i) {
          httplib::Result res = client.Get("/status/" + task_ids[i]);
          if (!res || res->status != 200) {
            faults[r] = "status read of conversion " + std::to_string(i) + " failed";
            break;
          }
          std::string fault = half_finished(ordered_json::parse(res->body, nullptr, false),
                                            "outputs/clip-" + std::to_string(i) + ".gif");
          if (!fault.empty()) faults[r] = "conversion " + std::to_string(i) + ": " + fault;
          ++reads;
        }
      }
    });
  }
  std::vector<ordered_json> finals;
  for (const std::string& id : task_ids) finals.push_back(wait_final(server_, id));
  // Must be reached on every path once the readers run, or the joins below would wait forever.
  all_final = true;
  for (std::thread& reader : readers) reader.join();

  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  // More than 16 reads show that the readers got past one full round.
  EXPECT_GT(reads.load(), COUNT);
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(finals[i].value("state", ""), "SUCCESS") << i << " " << finals[i].dump();
    fs::path gif = server_.work_dir() / "outputs" / ("clip-" + std::to_string(i) + ".gif");
    GifFacts facts = probe_gif(gif);
    EXPECT_EQ(facts.width, 64 + 4 * i) << "conversion " << i;
  }
  EXPECT_TRUE(becomes_empty(server_.work_dir() / "uploads"));
}

// The tools behind wrapper scripts that run the real programs as children of their own, as a
// user's wrapper (or a packaging shim) does; each wrapper and each program it starts note their
// pids in "pids". The real ffmpeg reads its input at its own pace (-re), so a conversion lasts
// about as long as its stretch. Once "hang" exists, a wrapper starts a sleeping child instead.
class WrappedToolsTest : public ::testing::Test {
 protected:
  WrappedToolsTest() {
    const std::string note = "echo $$ >> '" + pids_file().string() + "'\n";
    const std::string note_child = "child=$!; echo $child >> '" + pids_file().string() + "'\n";
    const std::string hang = "if [ -e '" + (tools_ / "hang").string() +
                             "' ]; then sleep 600 & " + note_child + "wait $child; exit 1; fi\n";
    testing::write_script(tools_ / "ffmpeg", note + hang + "ffmpeg -re \"$@\" & " + note_child +
                                                 "wait $child\n");
    testing::write_script(tools_ / "ffprobe", note + hang + "ffprobe \"$@\" & " + note_child +
                                                  "wait $child\n");
    testing::write_script(tools_ / "gifsicle", note + hang + "gifsicle \"$@\" & " + note_child +
                                                   "wait $child\n");
    testing::make_test_video(video_, 30.0, "160x120", 10);
  }

  ServerSetup wrapped() const {
    return ServerSetup{.ffmpeg_path = (tools_ / "ffmpeg").string(),
                       .environment = {{"FFPROBE_PATH", (tools_ / "ffprobe").string()},
                                       {"GIFSICLE_PATH", (tools_ / "gifsicle").string()}}};
  }
  fs::path pids_file() const { return tools_ / "pids"; }
  std::vector<long> pids() const {
    std::vector<long> all;
    if (!fs::exists(pids_file())) return all;
    for (const std::string& line : testing::lines_of(testing::read_file(pids_file()))) {
      all.push_back(std::stol(line));
    }
    return all;
  }
  // The pids noted that still run.
  std::vector<long> running() const {
    std::vector<long> alive;
    for (long pid : pids()) {
      if (!testing::process_has_ended(pid)) alive.push_back(pid);
    }
    return alive;
  }
  void hang() const { testing::write_file(tools_ / "hang", ""); }

  static httplib::Result post_conversion(const ServerProcess& server, const fs::path& video,
                                         const std::string& quality, const std::string& name) {
    const ordered_json body = {{"input_path", video.string()}, {"fps", 5},      {"width", 80},
                               {"quality", quality},           {"output_filename", name}};
    return server.client().Post("/convert", body.dump(), "application/json");
  }

  ScopedTempDir tools_;
  ScopedTempDir videos_;
  const fs::path video_ = videos_ / "clip.mp4";
};

TEST_F(WrappedToolsTest, CancelAnswersAtOnceAndLeavesNoProcessBehind) {
  ServerProcess server(wrapped());
  const std::vector<std::string> qualities = {"standard", "high", "best", "standard"};
  std::vector<std::string> task_ids;
  for (std::size_t i = 0; i < qualities.size(); ++i) {
    httplib::Result res =
        post_conversion(server, video_, qualities[i], "cancelled-" + std::to_string(i) + ".gif");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    task_ids.push_back(ordered_json::parse(res->body).at("task_id"));
  }
  // Two probes, then an ffmpeg under each conversion that the queue runs (at least two).
  ASSERT_TRUE(testing::wait_until([&] { return running().size() >= 4; })) << pids().size();

  // All at once, as the page of several windows would.
  std::vector<std::optional<ordered_json>> replies(task_ids.size());
  std::vector<double> seconds(task_ids.size());
  std::vector<std::thread> cancels;
  for (std::size_t i = 0; i < task_ids.size(); ++i) {
    cancels.emplace_back([&, i] {
      const auto began = std::chrono::steady_clock::now();
      httplib::Result res = server.client().Post("/cancel/" + task_ids[i]);
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (res && res->status == 200) replies[i] = ordered_json::parse(res->body, nullptr, false);
    });
  }
  for (std::thread& cancel : cancels) cancel.join();
  for (std::size_t i = 0; i < task_ids.size(); ++i) {
    ASSERT_TRUE(replies[i]) << qualities[i];
    EXPECT_EQ(replies[i]->value("state", ""), "FAILURE") << qualities[i];
    EXPECT_EQ(replies[i]->value("error", ""), "変換をキャンセルしました。") << qualities[i];
    // Its real ffmpeg would have run for the whole 30 s stretch.
    EXPECT_LT(seconds[i], 10.0) << qualities[i];
  }
  // A killed process may take a moment to be torn down.
  testing::wait_until([&] { return running().empty(); });
  EXPECT_EQ(running(), std::vector<long>{}) << "left running after the cancels";
  EXPECT_TRUE(becomes_empty(server.work_dir() / "uploads"));
  EXPECT_TRUE(becomes_empty(server.work_dir() / "outputs"));
}

TEST_F(WrappedToolsTest, SigtermLeavesNoProcessBehind) {
  ServerProcess server(wrapped());
  for (const std::string quality : {"standard", "best"}) {
    httplib::Result res = post_conversion(server, video_, quality, quality + ".gif");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
  }
  ASSERT_TRUE(testing::wait_until([&] { return running().size() >= 4; })) << pids().size();
  // Then a conversion and an estimate whose probes hang inside their requests.
  const std::size_t before = pids().size();
  hang();
  std::vector<std::thread> requests;
  for (const std::string route : {"/convert", "/estimate"}) {
    requests.emplace_back([&, route] {
      const ordered_json body = {{"input_path", video_.string()}, {"fps", 5}, {"width", 80}};
      server.client().Post(route, body.dump(), "application/json");
    });
  }
  ASSERT_TRUE(testing::wait_until([&] { return pids().size() >= before + 4; })) << pids().size();
  const std::vector<long> noted = pids();

  EXPECT_EQ(server.terminate(), 0);
  for (std::thread& request : requests) request.join();
  std::vector<long> left;
  for (long pid : noted) {
    if (!testing::wait_until([pid] { return testing::process_has_ended(pid); })) left.push_back(pid);
  }
  EXPECT_EQ(left, std::vector<long>{}) << "left running after SIGTERM";
  EXPECT_TRUE(fs::is_empty(server.work_dir() / "uploads"));
}

}  // namespace
}  // namespace kalvoro

namespace kalvoro {
namespace {

// Two servers in one folder with one HOME, as a desktop app beside a kalvoro-server: one is
// killed while it converts, and the next start removes the input copy and the half-written GIF
// it left, and nothing of the one still converting. An older GIF that an earlier version moved
// aside comes back where its name is free.
TEST(LeftoversEndToEnd, TheNextStartClearsWhatAKilledServerLeftAndNothingOfARunningOne) {
  ScopedTempDir home, work, tools, videos;
  testing::make_test_video(videos / "clip.mp4", 1.0);
  // Writes part of its GIF, notes its pid under the GIF's temporary name, and waits.
  testing::write_script(tools / "ffmpeg",
                        "for last; do :; done\nprintf 'GIF89a part' > \"$last\"\n"
                        "echo $$ > '" + tools.path().string() + "/'\"$(basename \"$last\")\"\n"
                        "exec sleep 60\n");
  const std::string id = "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b";
  testing::write_file(work / "outputs" / (".old.gif." + id + ".kept"), "an older GIF");
  const ServerSetup setup{work.path(), home.path(), (tools / "ffmpeg").string()};
  auto start_writing = [&](const ServerProcess& server, const std::string& name) {
    httplib::Result res = server.client().Post(
        "/convert",
        ordered_json{{"input_path", (videos / "clip.mp4").string()}, {"output_filename", name}}
            .dump(),
        "application/json");
    ASSERT_TRUE(res && res->status == 202) << (res ? res->body : "no reply");
    ASSERT_TRUE(testing::wait_until([&] {
      return !testing::read_file(tools / ("." + name.substr(0, name.size() - 4) + ".part.gif"))
                  .empty();
    }));
  };
  auto ffmpeg_pid = [&](const std::string& temporary) {
    return static_cast<pid_t>(std::stol(testing::read_file(tools / temporary)));
  };

  ServerProcess killed(setup);
  EXPECT_EQ(testing::read_file(work / "outputs" / "old.gif"), "an older GIF");
  start_writing(killed, "a.gif");
  ServerProcess running(setup);  // a start beside a running conversion takes nothing of it
  start_writing(running, "b.gif");
  const std::vector<std::string> both_copies = testing::names_in(work / "uploads");
  ASSERT_EQ(both_copies.size(), 2u);
  EXPECT_EQ(testing::names_in(work / "outputs"),
            (std::vector<std::string>{".a.part.gif", ".b.part.gif", "old.gif"}));

  killed.kill_now();
  ::kill(ffmpeg_pid(".a.part.gif"), SIGKILL);  // the power went: its child is gone too
  ServerProcess next(setup);

  EXPECT_EQ(testing::names_in(work / "outputs"),
            (std::vector<std::string>{".b.part.gif", "old.gif"}));
  const std::vector<std::string> copies = testing::names_in(work / "uploads");
  ASSERT_EQ(copies.size(), 1u);
  const std::string log = testing::read_file(home / ".kalvoro" / "app.log");
  const std::string gone = both_copies[0] == copies[0] ? both_copies[1] : both_copies[0];
  for (const fs::path& removed : {work / "uploads" / gone, work / "outputs" / ".a.part.gif"}) {
    EXPECT_NE(log.find(" - app - INFO - Removed " + removed.string() + ", left by an earlier run."),
              std::string::npos)
        << removed << "\n" << log;
  }
  ::kill(ffmpeg_pid(".b.part.gif"), SIGKILL);
}

}  // namespace
}  // namespace kalvoro
