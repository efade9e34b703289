// POST /convert through the real service with fake ffprobe and ffmpeg: refusals, the values
// handed to the worker, the copy, the GIF's folder and name.
#include "service/conversion_routes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/output_claims.h"
#include "platform/path_rules.h"
#include "service/app.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ScopedTempDir;
using testing::matches_hex8_pattern;
using testing::ServiceFixture;
using testing::read_file;
using testing::write_file;
using testing::lines_of;
using testing::write_script;

const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Every path under root, relative to it.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(fs::relative(entry.path(), root).string());
  }
  return paths;
}

// The argument after flag, or nothing when flag is absent.
std::optional<std::string> arg_after(const std::vector<std::string>& args,
                                     const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

class ConvertRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream probe prints the streams file (nothing when there is none) and exits as told
    // by streams_status. The duration probe logs what it was given, a copy of what it saw,
    // then prints the duration file.
    write_script(tools_ / "ffprobe",
                 "if [ \"$4\" != format=duration ]; then\n"
                 "  cat '" + tool("streams") + "' 2>/dev/null\n"
                 "  exit $(cat '" + tool("streams_status") + "' 2>/dev/null || echo 0)\n"
                 "fi\n"
                 "video=\"$7\"\n"
                 "printf '%s\\n' \"$video\" >> '" + tool("probed") + "'\n"
                 "stat -c %a \"$video\" > '" + tool("probed_mode") + "'\n"
                 "cp \"$video\" '" + tool("probed_copy") + "'\n"
                 "cat '" + tool("duration") + "'\n"
                 "exit $(cat '" + tool("probe_status") + "' 2>/dev/null || echo 0)\n");
    // ffmpeg records its arguments under the task id of its input, waits while the gate file
    // exists, then writes the GIF.
    write_script(tools_ / "ffmpeg",
                 "prev=; input=; last=\n"
                 "for a; do [ \"$prev\" = -i ] && input=$a; prev=$a; last=$a; done\n"
                 "id=$(basename \"$input\"); id=${id%%.*}\n"
                 "printf '%s\\n' \"$0\" \"$@\" > '" + tool("") + "'\"$id.args\"\n"
                 "while [ -e '" + tool("gate") + "' ]; do sleep 0.02; done\n" +
                 testing::WRITE_TINY_GIF_TO_LAST);
    set_duration("10");
    service_.app().tools.ffprobe = tool("ffprobe");
    service_.app().tools.ffmpeg = tool("ffmpeg");
    source_ = make_source("clip.mp4");
  }

  std::string tool(const std::string& name) const { return (tools_ / name).string(); }
  void set_duration(const std::string& text) { write_file(tools_ / "duration", text + "\n"); }

  fs::path make_source(const std::string& name, const std::string& content = "not really a video") {
    fs::path path = sources_ / name;
    write_file(path, content);
    return path;
  }

  // body with $SRC standing for the source path.
  httplib::Result post(std::string body, const std::string& source = "") {
    replace_all(body, "$SRC", source.empty() ? source_.string() : source);
    return service_.client().Post("/convert", body, "application/json");
  }

  // The record once it is final (the test fails when it does not get there in time).
  ordered_json wait_final(const std::string& task_id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::optional<ordered_json> record = service_.app().tasks_db.copy_one(task_id);
      if (record && (*record)["state"] != "PENDING") return *record;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "task " << task_id << " never finished";
        return record.value_or(ordered_json());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // True once the upload folder is empty (the worker removes its copy after finishing).
  bool uploads_become_empty() {
    fs::path uploads = service_.work_dir() / UPLOAD_FOLDER;
    for (int i = 0; i < 500; ++i) {
      if (fs::is_empty(uploads)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> ffmpeg_args(const std::string& task_id) {
    return lines_of(read_file(tools_ / (task_id + ".args")));
  }

  // Posts an accepted request and gives the task id once its worker has finished.
  std::string convert(const std::string& body, const std::string& source = "") {
    httplib::Result res = post(body, source);
    if (!res) {
      ADD_FAILURE() << "no reply for " << body;
      return "";
    }
    EXPECT_EQ(res->status, 202) << body << "\n" << res->body;
    ordered_json reply = ordered_json::parse(res->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("task_id")) {
      ADD_FAILURE() << body << " got " << res->body;
      return "";
    }
    std::string task_id = reply["task_id"];
    EXPECT_EQ(wait_final(task_id)["state"], "SUCCESS") << body;
    EXPECT_TRUE(uploads_become_empty()) << body;
    return task_id;
  }

  testing::LogCapture log_;
  ScopedTempDir tools_;
  ScopedTempDir sources_;
  ServiceFixture service_;
  fs::path source_;
};

struct RefusalCase {
  const char* body;
  int status;
  const char* error;
};

constexpr const char* INVALID_JSON = "Invalid JSON request";
constexpr const char* NOT_FOUND = "Input file not found or path not provided";
constexpr const char* WRONG_TYPE = "Invalid parameter type";

// Refusals before the copy: the JSON error reply, and nothing on disk, probed or recorded.
TEST_F(ConvertRouteTest, RefusalsBeforeTheCopyLeaveNothingBehind) {
  const RefusalCase cases[] = {
      {"{}", 400, INVALID_JSON},
      {"[]", 400, INVALID_JSON},
      {"null", 400, INVALID_JSON},
      {"false", 400, INVALID_JSON},
      {"0", 400, INVALID_JSON},
      {R"("")", 400, INVALID_JSON},
      {R"(["$SRC"])", 400, INVALID_JSON},
      {R"("$SRC")", 400, INVALID_JSON},
      {"true", 400, INVALID_JSON},
      {"5", 400, INVALID_JSON},
      {R"({"fps": 15})", 400, NOT_FOUND},
      {R"({"input_path": "/no/such/file.mp4", "fps": "bad"})", 400, NOT_FOUND},
      {R"({"start_time": "x", "input_path": "/no/such/file.mp4"})", 400, NOT_FOUND},
      {R"({"input_path": ""})", 400, NOT_FOUND},
      {R"({"input_path": null})", 400, NOT_FOUND},
      {R"({"input_path": false})", 400, NOT_FOUND},
      {R"({"input_path": 0})", 400, NOT_FOUND},
      {R"({"input_path": []})", 400, NOT_FOUND},
      {R"({"input_path": {}})", 400, NOT_FOUND},
      {R"({"input_path": "$SRC\u0000x"})", 400, NOT_FOUND},
      {R"({"input_path": "$SRC/"})", 400, NOT_FOUND},
      {R"({"input_path": 5})", 400, WRONG_TYPE},
      {R"({"input_path": true})", 400, WRONG_TYPE},
      {R"({"input_path": ["$SRC"]})", 400, WRONG_TYPE},
      {R"({"input_path": {"p": "$SRC"}})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "fps": "15.0"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "fps": null})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "fps": "abc"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "fps": [15]})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "width": "12px"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "width": null})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "start_time": ""})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "start_time": null})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "start_time": "abc"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "start_time": {}})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "end_time": "abc"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "end_time": true})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "end_time": [1]})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "output_filename": 5})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "output_filename": ["a.gif"]})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "output_filename": true})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "output_dir": {"a": "b"}})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "output_dir": 1})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "level": 0})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "level": 101})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "level": "-5"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "level": "1000"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "level": "high"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "level": null})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "output_dir": "made-early", "fps": "15.0"})", 400, WRONG_TYPE},
      {R"({"input_path": "$SRC", "output_dir": "made-early", "output_filename": 1})", 400,
       WRONG_TYPE},
  };
  const std::set<std::string> tree_before = tree_of(service_.work_dir().path());
  for (const RefusalCase& c : cases) {
    httplib::Result res = post(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.body;
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false), ordered_json({{"error", c.error}}))
        << c.body << " got " << res->body;
    EXPECT_EQ(tree_of(service_.work_dir().path()), tree_before) << c.body << ": wrote to disk";
    EXPECT_FALSE(fs::exists(tools_ / "probed")) << c.body << ": ran the probe";
  }
  EXPECT_EQ(service_.app().tasks_db.copy_all(), ordered_json::object());
  EXPECT_EQ(log_.contents().find(" - app - "), std::string::npos) << log_.contents();
}

// Bodies turned away before the route keep the generic pages and touch nothing.
TEST_F(ConvertRouteTest, BodiesThatAreNotJsonGetTheGenericReplies) {
  const std::set<std::string> tree_before = tree_of(service_.work_dir().path());
  httplib::Client client = service_.client();
  std::string good = R"({"input_path": ")" + source_.string() + R"("})";

  httplib::Result plain = client.Post("/convert", good, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  httplib::Result broken = client.Post("/convert", "{\"input_path\": ", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(broken->body.find("Invalid JSON request"), std::string::npos) << broken->body;
  httplib::Result zero_byte =
      client.Post("/convert", good + std::string("\0{", 2), "application/json");
  ASSERT_TRUE(zero_byte);
  EXPECT_EQ(zero_byte->status, 400) << "a zero byte after the object";

  EXPECT_EQ(tree_of(service_.work_dir().path()), tree_before);
  EXPECT_FALSE(fs::exists(tools_ / "probed"));
}

struct JobCase {
  const char* fields;  // members added to {"input_path": ...}
  const char* duration;
  const char* start;                  // the -ss argument
  std::optional<std::string> end;     // the -to argument, nothing when absent
  const char* filters;                // the -vf argument
};

constexpr const char* DEFAULT_FILTERS = "fps=15,scale=640:-1:flags=lanczos";
constexpr const char* PALETTE_FILTERS =
    "fps=15,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse";

// What reaches ffmpeg for the values a page may post.
TEST_F(ConvertRouteTest, AcceptedRequestsHandTheConvertedValuesToTheWorker) {
  const JobCase cases[] = {
      {"", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("fps": 15.9, "width": "320")", "10", "0.0", std::nullopt,
       "fps=15,scale=320:-1:flags=lanczos"},
      {R"("fps": true, "width": 100.7)", "10", "0.0", std::nullopt,
       "fps=1,scale=100:-1:flags=lanczos"},
      {R"("fps": " 15 ", "width": " 0480")", "10", "0.0", std::nullopt,
       "fps=15,scale=480:-1:flags=lanczos"},
      {R"("fps": 0, "width": -5)", "10", "0.0", std::nullopt, "fps=0,scale=-5:-1:flags=lanczos"},
      {R"("start_time": "1e1", "end_time": "12.5")", "20", "10.0", "12.5", DEFAULT_FILTERS},
      {R"("start_time": " 2.5 ", "end_time": " 4 ")", "10", "2.5", "4.0", DEFAULT_FILTERS},
      {R"("start_time": true)", "10", "1.0", std::nullopt, DEFAULT_FILTERS},
      {R"("start_time": -1)", "10", "-1.0", std::nullopt, DEFAULT_FILTERS},
      {R"("start_time": 9.5)", "10", "9.5", std::nullopt, DEFAULT_FILTERS},
      {R"("start_time": 2, "end_time": "100")", "10", "2.0", "100.0", DEFAULT_FILTERS},
      {R"("start_time": 2, "end_time": 5)", "10", "2.0", "5.0", DEFAULT_FILTERS},
      {R"("start_time": "2", "end_time": 7.5)", "10", "2.0", "7.5", DEFAULT_FILTERS},
      {R"("end_time": null)", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("end_time": "")", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("end_time": "   ")", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("end_time": "\u3000\u3000")", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("end_time": false)", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("end_time": 0)", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("end_time": [])", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("high_quality": "false")", "10", "0.0", std::nullopt, PALETTE_FILTERS},
      {R"("high_quality": "0")", "10", "0.0", std::nullopt, PALETTE_FILTERS},
      {R"("high_quality": true)", "10", "0.0", std::nullopt, PALETTE_FILTERS},
      {R"("high_quality": {"a": 1})", "10", "0.0", std::nullopt, PALETTE_FILTERS},
      {R"("high_quality": 0)", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("high_quality": [])", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("high_quality": null)", "10", "0.0", std::nullopt, DEFAULT_FILTERS},
      {R"("ignored": "key", "output_filename": null, "output_dir": false)", "10", "0.0",
       std::nullopt, DEFAULT_FILTERS},
      // No range is checked: an infinite time and whole numbers past 64 bits reach ffmpeg.
      {R"("start_time": "-1e400")", "10", "-inf", std::nullopt, DEFAULT_FILTERS},
      {R"("end_time": "1e400")", "10", "0.0", "inf", DEFAULT_FILTERS},
      {R"("fps": "99999999999999999999", "width": 1e19)", "10", "0.0", std::nullopt,
       "fps=99999999999999999999,scale=10000000000000000000:-1:flags=lanczos"},
      {R"("fps": -9.3e18, "width": " -0009223372036854775809")", "10", "0.0", std::nullopt,
       "fps=-9300000000000000000,scale=-9223372036854775809:-1:flags=lanczos"},
  };
  for (const JobCase& c : cases) {
    set_duration(c.duration);
    std::string body = R"({"input_path": "$SRC")";
    if (*c.fields) body += std::string(", ") + c.fields;
    body += "}";
    std::string task_id = convert(body);
    if (task_id.empty()) continue;

    std::vector<std::string> args = ffmpeg_args(task_id);
    ASSERT_FALSE(args.empty()) << body << ": ffmpeg did not run";
    EXPECT_EQ(args.front(), tool("ffmpeg")) << body;
    EXPECT_EQ(arg_after(args, "-i"), join_path(UPLOAD_FOLDER, task_id + ".mp4")) << body;
    // The same source again and again: each GIF gets a name of its own, and is written under
    // its hidden temporary name.
    const std::string output_path =
        service_.app().tasks_db.copy_one(task_id).value()["output_path"];
    EXPECT_EQ(args.back(), temporary_path_for(output_path)) << body;
    EXPECT_TRUE(std::regex_match(output_path, std::regex(R"(outputs/clip( \(\d+\))?\.gif)")))
        << body << ": " << output_path;
    EXPECT_EQ(arg_after(args, "-ss"), c.start) << body;
    EXPECT_EQ(arg_after(args, "-to"), c.end) << body;
    EXPECT_EQ(arg_after(args, "-vf"), c.filters) << body;
  }
}

// What the probe of the source's streams found decides before anything is copied: a file with
// no moving picture is refused, HDR and BT.2020 sources get their corrections in front of the
// chain, and SDR video, or a source of which nothing is known, keeps the chain as it was.
TEST_F(ConvertRouteTest, TheSourcesStreamsDecideTheRefusalAndTheCorrections) {
  const std::string sdr = R"({"streams": [{"codec_type": "video", "width": 320, "height": 240,
      "pix_fmt": "yuv420p"}]})";
  const std::string hdr = R"({"streams": [{"codec_type": "audio"}, {"codec_type": "video",
      "width": 320, "height": 240, "pix_fmt": "yuv420p10le", "color_transfer": "arib-std-b67",
      "color_primaries": "bt2020", "color_space": "bt2020nc"}]})";
  const std::string wide = R"({"streams": [{"codec_type": "video", "width": 320, "height": 240,
      "pix_fmt": "yuv420p10le", "color_transfer": "bt2020-10", "color_primaries": "bt2020"}]})";
  const struct {
    const char* name;
    std::string streams;
    int streams_status;
    int status;
    std::string filters;  // of an accepted request
  } cases[] = {
      {"sound alone", R"({"streams": [{"codec_type": "audio"}]})", 0, 400, ""},
      {"an image", R"({"streams": [{"codec_type": "video", "width": 9, "height": 9}],
          "format": {"format_name": "png_pipe"}})", 0, 400, ""},
      {"a file ffprobe cannot read", "", 1, 400, ""},
      {"8-bit SDR", sdr, 0, 202, DEFAULT_FILTERS},
      {"nothing usable", "10\n", 0, 202, DEFAULT_FILTERS},
      {"HLG", hdr, 0, 202,
       std::string("zscale=tin=arib-std-b67:pin=bt2020:min=bt2020nc:t=linear:npl=100,"
                   "format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:desat=0,"
                   "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,") + DEFAULT_FILTERS},
      {"BT.2020 SDR", wide, 0, 202,
       std::string("zscale=tin=bt2020-10:pin=bt2020:min=bt2020nc:t=bt709:p=bt709:m=bt709:r=tv,"
                   "format=yuv420p,") + DEFAULT_FILTERS},
  };
  for (const auto& c : cases) {
    write_file(tools_ / "streams", c.streams);
    write_file(tools_ / "streams_status", std::to_string(c.streams_status));
    fs::remove(tools_ / "probed");
    if (c.status != 202) {
      httplib::Result res = post(R"({"input_path": "$SRC"})");
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->status, c.status) << c.name;
      EXPECT_EQ(ordered_json::parse(res->body, nullptr, false),
                ordered_json({{"error", "動画の映像が見つかりません"}}))
          << c.name << " got " << res->body;
      EXPECT_FALSE(fs::exists(tools_ / "probed")) << c.name << ": the duration was probed";
      EXPECT_TRUE(fs::is_empty(service_.work_dir() / UPLOAD_FOLDER)) << c.name << ": copied";
      EXPECT_EQ(service_.app().tasks_db.copy_all(), ordered_json::object()) << c.name;
      continue;
    }
    const std::string task_id = convert(R"({"input_path": "$SRC"})");
    if (task_id.empty()) continue;
    EXPECT_EQ(arg_after(ffmpeg_args(task_id), "-vf"), c.filters) << c.name;
  }
}

struct ProbeCase {
  const char* fields;
  const char* duration;  // what the probe prints
  int probe_status;
  int status;
  const char* error;
};

constexpr const char* NO_INFO = "Could not get video information.";
constexpr const char* NOT_POSITIVE = "Conversion duration must be positive.";

// Refusals after the copy: the probe saw the copy, which is gone afterwards, and no task exists.
TEST_F(ConvertRouteTest, RefusalsAfterTheProbeRemoveTheCopy) {
  const ProbeCase cases[] = {
      {R"("start_time": 5)", "3", 0, 400, NOT_POSITIVE},
      {R"("start_time": 10)", "10", 0, 400, NOT_POSITIVE},
      {R"("start_time": 4, "end_time": "4")", "10", 0, 400, NOT_POSITIVE},
      {R"("start_time": 5, "end_time": "3")", "10", 0, 400, NOT_POSITIVE},
      {R"("end_time": "0")", "10", 0, 400, NOT_POSITIVE},
      {R"("end_time": "-1")", "10", 0, 400, NOT_POSITIVE},
      {R"("start_time": 12, "end_time": "100")", "10", 0, 400, NOT_POSITIVE},
      {R"("start_time": "1e400")", "10", 0, 400, NOT_POSITIVE},
      {R"("start_time": 5, "output_dir": "kept/after/refusal")", "3", 0, 400, NOT_POSITIVE},
      {"", "", 0, 500, NO_INFO},
      {"", "N/A", 0, 500, NO_INFO},
      {"", "10", 1, 500, NO_INFO},
  };
  for (const ProbeCase& c : cases) {
    set_duration(c.duration);
    write_file(tools_ / "probe_status", std::to_string(c.probe_status));
    fs::remove(tools_ / "probed");
    std::string body = R"({"input_path": "$SRC")";
    if (*c.fields) body += std::string(", ") + c.fields;
    body += "}";

    httplib::Result res = post(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, c.status) << body;
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false), ordered_json({{"error", c.error}}))
        << body << " got " << res->body;
    std::vector<std::string> probed = lines_of(read_file(tools_ / "probed"));
    ASSERT_EQ(probed.size(), 1u) << body;
    EXPECT_EQ(fs::path(probed[0]).parent_path().string(), UPLOAD_FOLDER) << body;
    EXPECT_TRUE(fs::is_empty(service_.work_dir() / UPLOAD_FOLDER)) << body << ": copy left";
  }
  // The save folder is made before the probe and stays.
  EXPECT_TRUE(fs::is_directory(service_.work_dir() / "kept/after/refusal"));
  EXPECT_EQ(service_.app().tasks_db.copy_all(), ordered_json::object());
}

// Failures the route does not answer itself: the generic JSON 500, the copy removed, no task.
TEST_F(ConvertRouteTest, UnhandledFailuresAfterTheCopyRemoveIt) {
  fs::create_directory(tools_ / "probe-dir");
  write_file(tools_ / "not-executable", "#!/bin/sh\necho 10\n");

  struct FailureCase {
    const char* name;
    std::string ffprobe;
  };
  const FailureCase cases[] = {
      {"ffprobe is a directory", tool("probe-dir")},
      {"ffprobe may not be run", tool("not-executable")},
  };
  for (const FailureCase& c : cases) {
    service_.app().tools.ffprobe = c.ffprobe;
    httplib::Result res = post(R"({"input_path": "$SRC"})");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 500) << c.name;
    EXPECT_EQ(res->body, R"({"error":"Internal server error. See logs for details."})")
        << c.name << ": answered as a handled failure";
    EXPECT_TRUE(fs::is_empty(service_.work_dir() / UPLOAD_FOLDER)) << c.name << ": copy left";
  }
  EXPECT_EQ(service_.app().tasks_db.copy_all(), ordered_json::object());
}

// A save folder that cannot be made or written is the user's to change: 400 before anything is
// copied or probed (an ordinary user's folder of mode 0500: see the server's own tests).
TEST_F(ConvertRouteTest, SaveFoldersThatCannotBeWrittenAreRefusedBeforeTheCopy) {
  write_file(service_.work_dir() / "a-file", "x");
  const std::string cases[] = {
      R"("output_dir": "a-file")",
      R"("output_dir": "a-file/sub")",
      R"("output_dir": "out\u0000put")",
      R"("output_dir": "/proc/self/kalvoro")",
  };
  for (const std::string& c : cases) {
    httplib::Result res = post(R"({"input_path": "$SRC", )" + c + "}");
    ASSERT_TRUE(res) << c;
    EXPECT_EQ(res->status, 400) << c;
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false),
              (ordered_json{{"error", "Cannot write to the output folder"}}))
        << c << " got " << res->body;
    EXPECT_TRUE(fs::is_empty(service_.work_dir() / UPLOAD_FOLDER)) << c << ": copied";
    EXPECT_FALSE(fs::exists(tools_ / "probed")) << c << ": probed";
  }
  EXPECT_FALSE(fs::exists(service_.work_dir() / "out"));
  EXPECT_EQ(service_.app().tasks_db.copy_all(), ordered_json::object());
}

// A worker thread that cannot be made: the task is accepted, yet the record it already has ends
// "FAILURE" with the failure logged, and the copy is gone.
TEST_F(ConvertRouteTest, WorkerThreadThatCannotStartStillFinishesTheTask) {
  // A default stack larger than the address space makes every new thread fail; an answered
  // request shows that the service's request threads are running already.
  ASSERT_TRUE(service_.client().Get("/status/none"));
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  httplib::Result res = post(R"({"input_path": "$SRC"})");
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  // The task is accepted and fails at once: the page learns why from its status.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202) << res->body;
  const ordered_json all = service_.app().tasks_db.copy_all();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  const std::string task_id = all.begin().key();
  EXPECT_EQ(all.begin().value().dump(),
            ordered_json({{"state", "FAILURE"},
                          {"output_path", join_path(OUTPUT_FOLDER, "clip.gif")},
                          {"error", "変換エラー (Thread)。詳細はログファイルを確認してください。"}})
                .dump());
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / UPLOAD_FOLDER));
  const std::string logged = " - app - ERROR - Conversion failed for task " + task_id +
                             ". Input: " + join_path(UPLOAD_FOLDER, task_id + ".mp4") + "\n";
  EXPECT_NE(log_.contents().find(logged), std::string::npos) << log_.contents();
  EXPECT_FALSE(fs::exists(tools_ / (task_id + ".args"))) << "ffmpeg ran";
}

struct NameCase {
  const char* source_name;
  const char* fields;
  const char* copy_suffix;   // after the task id
  const char* output_path;   // "{hex8}" stands for 8 lower-case hex digits
};

// The copy's name, the GIF's folder and name, and a copy true to the source's content but open
// to its owner alone, whatever the source allowed.
TEST_F(ConvertRouteTest, NamesTheCopyAndTheGif) {
  ScopedTempDir elsewhere;
  const std::string absolute = (elsewhere / "abs gifs").string();
  fs::create_directories(service_.work_dir() / "existing");
  write_file(service_.work_dir() / "existing" / "keep.txt", "kept");

  const NameCase cases[] = {
      {"My Clip.MP4", "", ".MP4", "outputs/My Clip.gif"},
      {".hidden.mp4", "", ".mp4", "outputs/hidden.gif"},
      {".mp4", "", "", "outputs/mp4.gif"},
      {"..mp4", "", "", "outputs/mp4.gif"},
      {"noext", "", "", "outputs/noext.gif"},
      {"name.", "", ".", "outputs/name.gif"},
      {"a.b.c.mov", "", ".mov", "outputs/a.b.c.gif"},
      {" spaced .mp4", "", ".mp4", "outputs/spaced .gif"},
      {"動画.mp4", "", ".mp4", "outputs/動画.gif"},
      {"clip.mp4", R"("output_filename": "   ")", ".mp4", "outputs/clip.gif"},
      {"clip.mp4", R"("output_filename": null)", ".mp4", "outputs/clip.gif"},
      {"clip.mp4", R"("output_filename": "clip")", ".mp4", "outputs/clip"},
      {"clip.mp4", R"("output_filename": "my:file?.gif")", ".mp4", "outputs/myfile.gif"},
      {"clip.mp4", R"("output_filename": "a/b\\c")", ".mp4", "outputs/abc"},
      {"clip.mp4", R"("output_filename": "../../up.gif")", ".mp4", "outputs/up.gif"},
      {"clip.mp4", R"("output_filename": "...")", ".mp4", "outputs/converted_{hex8}"},
      // Control characters go, a NUL among them (it once made the claim loop for ever).
      {"clip.mp4", R"("output_filename": "\u0000.gif")", ".mp4", "outputs/gif"},
      {"clip.mp4", R"("output_filename": "victim.gif\u0000.gif")", ".mp4",
       "outputs/victim.gif.gif"},
      {"clip.mp4", R"("output_filename": "a\nb\u001b[0m\u0085.gif")", ".mp4", "outputs/ab[0m.gif"},
      {"clip.mp4", R"("output_dir": "deep/er/still")", ".mp4", "deep/er/still/clip.gif"},
      {"clip.mp4", R"("output_dir": " spaced ")", ".mp4", " spaced /clip.gif"},
      {"clip.mp4", R"("output_dir": "   ")", ".mp4", "outputs/clip.gif"},
      {"clip.mp4", R"("output_dir": "existing")", ".mp4", "existing/clip.gif"},
      {"clip.mp4", R"("output_dir": "$ABS", "output_filename": "x.gif")", ".mp4", "$ABS/x.gif"},
  };
  for (const NameCase& c : cases) {
    std::string content = std::string("video bytes of ") + c.source_name;
    fs::path source = make_source(c.source_name, content);
    ::chmod(source.c_str(), 0604);
    std::string body = R"({"input_path": "$SRC")";
    if (*c.fields) body += std::string(", ") + c.fields;
    body += "}";
    replace_all(body, "$ABS", absolute);
    std::string expected_output = c.output_path;
    replace_all(expected_output, "$ABS", absolute);
    fs::remove(tools_ / "probed");

    std::string task_id = convert(body, source.string());
    if (task_id.empty()) continue;

    EXPECT_EQ(read_file(tools_ / "probed"),
              join_path(UPLOAD_FOLDER, task_id + c.copy_suffix) + "\n")
        << c.source_name << " " << body;
    EXPECT_EQ(read_file(tools_ / "probed_mode"), "600\n") << c.source_name;
    EXPECT_EQ(read_file(tools_ / "probed_copy"), content) << c.source_name;
    std::string output_path = service_.app().tasks_db.copy_one(task_id).value()["output_path"];
    EXPECT_TRUE(matches_hex8_pattern(expected_output, output_path))
        << c.source_name << " " << body << " gave " << output_path;
    EXPECT_TRUE(read_file(output_path).starts_with("GIF89a")) << c.source_name << " " << body;
    EXPECT_EQ(read_file(source), content) << c.source_name << ": the source changed";
    // Gone again, so that the next case with the same name is not given a numbered one.
    fs::remove(output_path);
  }
  EXPECT_TRUE(fs::is_directory(service_.work_dir() / " spaced "));
  EXPECT_EQ(read_file(service_.work_dir() / "existing" / "keep.txt"), "kept");
}

// The reply comes with the record already in the table, before ffmpeg has finished.
TEST_F(ConvertRouteTest, AcceptedReplyNamesARecordThatIsAlreadyThere) {
  write_file(tools_ / "gate", "");
  httplib::Result first = post(R"({"input_path": "$SRC"})");
  httplib::Result second = post(R"({"input_path": "$SRC", "output_filename": "other.gif"})");
  ASSERT_TRUE(first && second);
  std::vector<std::string> ids;
  for (const httplib::Result* res : {&first, &second}) {
    EXPECT_EQ((*res)->status, 202) << (*res)->body;
    EXPECT_EQ((*res)->get_header_value("Content-Type"), "application/json");
    ordered_json reply = ordered_json::parse((*res)->body);
    ASSERT_EQ(reply.size(), 2u) << reply.dump();
    std::string task_id = reply.at("task_id");
    EXPECT_TRUE(std::regex_match(task_id, UUID4)) << task_id;
    EXPECT_EQ(reply.at("status_url"), "/status/" + task_id);
    ids.push_back(task_id);
  }
  EXPECT_NE(ids[0], ids[1]);

  std::optional<ordered_json> record = service_.app().tasks_db.copy_one(ids[0]);
  ASSERT_TRUE(record);
  ordered_json fresh = {{"state", "PENDING"},
                        {"output_path", join_path(OUTPUT_FOLDER, "clip.gif")}};
  EXPECT_EQ(record->dump(), fresh.dump());
  EXPECT_TRUE(fs::exists(service_.work_dir() / UPLOAD_FOLDER / (ids[0] + ".mp4")));
  EXPECT_EQ(service_.app().tasks_db.copy_one(ids[1]).value()["output_path"],
            join_path(OUTPUT_FOLDER, "other.gif"));

  fs::remove(tools_ / "gate");
  for (const std::string& id : ids) EXPECT_EQ(wait_final(id)["state"], "SUCCESS") << id;
  EXPECT_TRUE(uploads_become_empty());
}

}  // namespace
}  // namespace kalvoro

namespace kalvoro {
namespace {

// The GIF's final name never replaces a file on disk nor one an unfinished task will write.
TEST_F(ConvertRouteTest, NamesNeverCollideUnlessOverwriteIsAsked) {
  write_file(service_.work_dir() / "outputs" / "kept.gif", "a finished GIF");
  write_file(service_.work_dir() / "outputs" / "taken (2).gif", "another one");
  write_file(service_.work_dir() / "outputs" / "plain", "no extension");
  write_file(service_.work_dir() / "outputs" / "full.gif", "");
  for (unsigned number = 2; number <= MOST_NAME_NUMBERS; ++number) {
    write_file(service_.work_dir() / "outputs" / ("full (" + std::to_string(number) + ").gif"), "");
  }
  write_file(tools_ / "gate", "");  // every ffmpeg waits: its task stays unfinished
  struct Case {
    std::string input;  // the fields of the body
    int status;
    std::string output_path;  // relative to the work folder
  };
  const Case cases[] = {
      {R"("output_filename": "new.gif")", 202, "outputs/new.gif"},
      {R"("output_filename": "kept.gif")", 202, "outputs/kept (2).gif"},
      {R"("output_filename": "new.gif")", 202, "outputs/new (2).gif"},  // the first still runs
      {R"("output_filename": "taken.gif")", 202, "outputs/taken.gif"},
      {R"("output_filename": "taken.gif")", 202, "outputs/taken (3).gif"},  // (2) is on disk
      {R"("output_filename": "plain")", 202, "outputs/plain (2)"},
      {R"("output_filename": "kept.gif", "overwrite": true)", 202, "outputs/kept.gif"},
      {R"("output_filename": "kept.gif", "overwrite": true)", 409, ""},  // the last one runs
      {R"("output_filename": "new.gif", "overwrite": true)", 409, ""},
      {R"("output_filename": "fresh.gif", "overwrite": false)", 202, "outputs/fresh.gif"},
      {R"("output_filename": "x.gif", "overwrite": "yes")", 400, ""},
      {R"("output_filename": "full.gif")", 409, ""},  // every number is taken
  };
  for (const Case& c : cases) {
    httplib::Result res = post(R"({"input_path": "$SRC", )" + c.input + "}");
    ASSERT_TRUE(res) << c.input;
    EXPECT_EQ(res->status, c.status) << c.input << ": " << res->body;
    if (c.status == 409) {
      EXPECT_EQ(ordered_json::parse(res->body),
                (ordered_json{{"error", c.input.find("full") != std::string::npos
                                            ? "No free name for this file"
                                            : "Another conversion is writing this file"}}))
          << c.input;
    }
    if (c.status != 202) continue;
    const std::string task_id = ordered_json::parse(res->body)["task_id"];
    EXPECT_EQ(service_.app().tasks_db.copy_one(task_id).value()["output_path"], c.output_path)
        << c.input;
  }
  // Refused requests leave no copy behind; each accepted one has its own.
  EXPECT_EQ(testing::names_in(service_.work_dir() / "uploads").size(), 8u);
  fs::remove(tools_ / "gate");
  service_.app().conversions.wait_until_idle();
  EXPECT_EQ(read_file(service_.work_dir() / "outputs" / "taken (2).gif"), "another one");
  EXPECT_TRUE(read_file(service_.work_dir() / "outputs" / "kept.gif").starts_with("GIF89a"))
      << "overwrite replaces the file";
  EXPECT_EQ(read_file(service_.work_dir() / "outputs" / "kept (2).gif").substr(0, 6), "GIF89a");
}

TEST_F(ConvertRouteTest, ConcurrentRequestsForOneNameGetNamesOfTheirOwn) {
  write_file(tools_ / "gate", "");
  constexpr int REQUESTS = 12;
  std::vector<std::thread> threads;
  std::vector<std::string> paths(REQUESTS);
  for (int i = 0; i < REQUESTS; ++i) {
    threads.emplace_back([&, i] {
      httplib::Result res = post(R"({"input_path": "$SRC", "output_filename": "same.gif"})");
      if (!res || res->status != 202) return;
      const std::string id = ordered_json::parse(res->body)["task_id"];
      paths[i] = service_.app().tasks_db.copy_one(id).value()["output_path"];
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(REQUESTS)) << "two tasks share a GIF";
  EXPECT_TRUE(distinct.count("outputs/same.gif"));
  EXPECT_TRUE(distinct.count("outputs/same (12).gif"));
  fs::remove(tools_ / "gate");
  service_.app().conversions.wait_until_idle();
  EXPECT_EQ(testing::names_in(service_.work_dir() / "outputs").size(),
            static_cast<std::size_t>(REQUESTS));
}

// The claim makes the file the GIF is renamed from, so the GIF gets the mode any new file of the
// user gets, over an older one too.
TEST_F(ConvertRouteTest, TheGifTakesTheModeTheUmaskGives) {
  write_file(service_.work_dir() / "outputs" / "older.gif", "an older GIF");
  ::chmod((service_.work_dir() / "outputs" / "older.gif").c_str(), 0640);
  const struct {
    mode_t umask;
    const char* input;
    mode_t mode;
  } cases[] = {
      {022, R"("output_filename": "a.gif")", 0644},
      {077, R"("output_filename": "b.gif")", 0600},
      {022, R"("output_filename": "older.gif", "overwrite": true)", 0644},
  };
  for (const auto& c : cases) {
    const mode_t previous = ::umask(c.umask);
    const std::string task_id = convert(std::string(R"({"input_path": "$SRC", )") + c.input + "}");
    ::umask(previous);
    ASSERT_FALSE(task_id.empty()) << c.input;
    const std::string path = service_.app().tasks_db.copy_one(task_id).value()["output_path"];
    struct stat st {};
    ASSERT_EQ(::stat((service_.work_dir() / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.input;
  }
}

// An output folder that ffmpeg could read as an address still gets a file on disk.
TEST_F(ConvertRouteTest, OutputPathsThatLookLikeAddressesStayLocalFiles) {
  struct Case {
    std::string output_dir;
    std::string ffmpeg_output;  // the argument ffmpeg gets
  };
  const Case cases[] = {
      {"http://127.0.0.1:9999/x", "./http://127.0.0.1:9999/x/.clip.part.gif"},
      {"file:gifs", "./file:gifs/.clip.part.gif"},
      {"concat:a", "./concat:a/.clip.part.gif"},
      {"pipe:1", "./pipe:1/.clip.part.gif"},
      {"plain/dir", "plain/dir/.clip.part.gif"},
      {(sources_ / "abs").string(), (sources_ / "abs" / ".clip.part.gif").string()},
  };
  for (const Case& c : cases) {
    const std::string task_id = convert(ordered_json{{"input_path", source_.string()},
                                                     {"output_dir", c.output_dir}}
                                            .dump());
    ASSERT_FALSE(task_id.empty()) << c.output_dir;
    const std::vector<std::string> args = ffmpeg_args(task_id);
    ASSERT_FALSE(args.empty()) << c.output_dir;
    EXPECT_EQ(args.back(), c.ffmpeg_output) << c.output_dir;
    const ordered_json record = service_.app().tasks_db.copy_one(task_id).value();
    EXPECT_EQ(record["state"], "SUCCESS") << c.output_dir;
    // The record keeps the path as it was settled; the GIF is on disk there.
    const std::string output_path = record["output_path"];
    EXPECT_TRUE(read_file(fs::path(output_path).is_absolute()
                              ? fs::path(output_path)
                              : service_.work_dir() / output_path)
                    .starts_with("GIF89a"))
        << c.output_dir << ": " << output_path;
  }
}

// Only a file can be a source: a device, a pipe or a folder counts as missing, and nothing is
// copied from it (a copy of /dev/zero once filled the disk).
TEST_F(ConvertRouteTest, InputsThatAreNoFileAreRefusedWithoutACopy) {
  fs::create_directory(sources_ / "folder.mp4");
  ASSERT_EQ(::mkfifo((sources_ / "pipe.mp4").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", sources_ / "zero.mp4");
  for (const std::string& path : {std::string("/dev/zero"), (sources_ / "folder.mp4").string(),
                                 (sources_ / "pipe.mp4").string(),
                                 (sources_ / "zero.mp4").string()}) {
    httplib::Result res = post(ordered_json{{"input_path", path}}.dump());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(ordered_json::parse(res->body),
              (ordered_json{{"error", "Input file not found or path not provided"}}))
        << path;
  }
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / "uploads"));
  EXPECT_EQ(service_.app().tasks_db.copy_all(), ordered_json::object());
}

}  // namespace
}  // namespace kalvoro

namespace kalvoro {
namespace {

// Work folders that vanish while the service runs: "uploads" is made again; an "outputs" that
// a file replaced cannot be, and the request is refused before the copy.
TEST_F(ConvertRouteTest, VanishedWorkFoldersAreMadeAgainOrTheRequestIsRefused) {
  fs::remove_all(service_.work_dir() / "uploads");
  fs::remove_all(service_.work_dir() / "outputs");
  const std::string task_id = convert(R"({"input_path": "$SRC"})");
  ASSERT_FALSE(task_id.empty());
  EXPECT_EQ(service_.app().tasks_db.copy_one(task_id).value()["state"], "SUCCESS");

  fs::remove_all(service_.work_dir() / "outputs");
  write_file(service_.work_dir() / "outputs", "a file in the folder's place");
  httplib::Result res = post(R"({"input_path": "$SRC"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(ordered_json::parse(res->body, nullptr, false),
            (ordered_json{{"error", "Cannot write to the output folder"}}));
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / "uploads"));
}

// A folder name from the page (or any API caller) reaches the log in many messages: whatever it
// holds, it can neither add a line that passes for an entry nor send a terminal a command.
TEST_F(ConvertRouteTest, HostileFolderNameLeavesTheLogsLayoutWhole) {
  const std::string forged = "2024-05-01 09:30:15,042 - app - ERROR - forged";
  const std::string hostile = "gifs\n" + forged + "\x1b[2J\r";
  const std::string escaped = "gifs\\n" + forged + "\\x1b[2J\\r";
  write_file(service_.work_dir() / "plain", "a file where a folder is wanted");
  struct Case {
    const char* name;
    std::string folder;
    std::string failing_ffmpeg;  // "" for the fixture's own
    std::string logged;          // a part of the log that shows the folder escaped
  };
  const Case cases[] = {
      {"a GIF written there", hostile, "", "completed successfully. Output: " + escaped + "/clip.gif"},
      {"ffmpeg failing, its error naming the GIF",
       hostile + "2",
       "for last; do :; done\nprintf 'cannot write %s\\n' \"$last\" >&2\nexit 1\n",
       // Its lines stay lines, each indented so that none begins like an entry.
       "\n  " + forged + "\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    if (!c.failing_ffmpeg.empty()) write_script(tools_ / "ffmpeg-failing", c.failing_ffmpeg);
    service_.app().tools.ffmpeg =
        c.failing_ffmpeg.empty() ? tool("ffmpeg") : tool("ffmpeg-failing");
    httplib::Result res =
        post(ordered_json({{"input_path", "$SRC"}, {"output_dir", c.folder}}).dump());
    ASSERT_TRUE(res) << c.name;
    if (res->status == 202) {
      wait_final(ordered_json::parse(res->body)["task_id"]);
    }
    const std::string log = log_.contents();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << c.name << "\n" << log;
    for (const std::string& line : lines_of(log)) {
      EXPECT_FALSE(line.starts_with("2024-05-01")) << c.name << ": " << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << c.name << ": " << line;
    }
  }
  // A folder that cannot be made is refused without a word in the log.
  const std::string log_before = log_.contents();
  httplib::Result refused =
      post(ordered_json({{"input_path", "$SRC"}, {"output_dir", "plain/" + hostile}}).dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_EQ(log_.contents(), log_before);
}

}  // namespace
}  // namespace kalvoro
