#include "conversion/preview_standin.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "conversion/controlled_child.h"
#include "conversion/media.h"
#include "conversion/source_corrections.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "platform/random_id.h"
#include "platform/utf8.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// The run-beside control of one maker, which its stand-in can also stop.
class MakerControl : public ForwardingControl {
 public:
  MakerControl(ConversionControl& whole, StandIn& stand_in)
      : ForwardingControl(whole), stand_in_(stand_in) {}
  bool child_started(ChildHandle child) override {
    if (!whole_.child_started(child)) return false;
    return stand_in_.making_started(whole_.runner(), child);
  }
  void child_ended(ChildHandle child) override {
    stand_in_.making_ended();
    whole_.child_ended(child);
  }
  StopReason stop_reason() const override {
    return stand_in_.stopped() ? StopReason::Cancelled : whole_.stop_reason();
  }

 private:
  StandIn& stand_in_;
};

// A file that is missing or cannot be read counts as 0 bytes, which wait_beyond takes as nothing
// written yet.
std::uint64_t size_of(const std::string& path) {
  std::error_code error;
  const std::uint64_t size = fs::file_size(utf8_path(path), error);
  return error ? 0 : size;
}

}  // namespace

// A 3840x2160 source becomes 1280x720, and a 360-line one keeps its height. The quotes keep the
// comma inside min() from ending the filter, and -2 gives an even width, which yuv420p needs. "-y"
// is required because stand_in_for has already made the output file. The fragment duration is in
// microseconds, so 500000 is half a second.
std::vector<std::string> stand_in_args(const std::string& ffmpeg_path,
                                       const std::string& source_path,
                                       const std::optional<SourceVideo>& source,
                                       const std::string& output_path) {
  // Scaled first: the corrections of a 4K HDR frame cost nine times those of a 720p one.
  const std::string chain = "scale=-2:'min(720,ih)'," +
                            with_source_corrections(source, "format=yuv420p");
  // Small fragments from the start, each a key frame's group: the web view gets its first
  // frames at once and can seek to any fragment made so far.
  return {ffmpeg_path, "-v", "error", "-nostdin", "-y", "-i", ffmpeg_file_argument(source_path),
          "-map", "0:v:0", "-an", "-sn", "-dn", "-vf", chain, "-c:v", "libx264", "-preset",
          "veryfast", "-tune", "zerolatency", "-crf", "23", "-g", "30", "-movflags",
          "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "500000", "-f", "mp4",
          ffmpeg_file_argument(output_path)};
}

// Returns once the file holds more than offset bytes, the making has ended, or most has passed. At
// offset 1000 a file of 1000 bytes still waits and one of 1001 returns. With most at zero it is a
// plain look at the state, as stand_in_for uses it.
StandIn::Made StandIn::wait_beyond(std::uint64_t offset, std::chrono::milliseconds most) const {
  const auto deadline = std::chrono::steady_clock::now() + most;
  for (;;) {
    // The state first: once ended, the size read after it is the whole.
    const int state = state_.load();
    // The state is 0 while ffmpeg works, 1 when the file is complete and 2 when it failed or was
    // stopped.
    Made made{size_of(path_), state != 0, state == 2};
    if (made.ended || made.bytes > offset || std::chrono::steady_clock::now() >= deadline) {
      return made;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void StandIn::end(bool failed) { state_ = failed ? 2 : 1; }

// The lock leaves a stop no gap: one that came earlier is seen here as stopped_, and one that
// comes later finds child_ set and kills it.
bool StandIn::making_started(ChildRunner& runner, ChildHandle child) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  runner_ = &runner;
  child_ = child;
  return true;
}

void StandIn::making_ended() {
  std::lock_guard lock(mutex_);
  child_.reset();
}

void StandIn::stop_making() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (child_ && runner_ != nullptr) runner_->kill(*child_);
}

PreviewStandIns::~PreviewStandIns() {
  std::vector<std::thread> makers;
  std::string folder;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, stand_in] : by_source_) stand_in->stop_making();
    makers.swap(makers_);
    folder = folder_;
  }
  // The folder may go only after the joins, since a maker could still be writing in it. It is
  // forgotten last, so that a later start can still remove it should the process die before that.
  for (std::thread& maker : makers) maker.join();
  if (folder.empty()) return;
  std::error_code ignored;
  fs::remove_all(utf8_path(folder), ignored);
  leftovers_.forget(folder);
}

std::shared_ptr<StandIn> PreviewStandIns::stand_in_for(const std::string& ffmpeg_path,
                                                      const std::string& path,
                                                      const std::optional<SourceVideo>& source,
                                                      std::uint64_t size,
                                                      std::int64_t modified_ns,
                                                      std::string& error) {
  std::lock_guard lock(mutex_);
  auto known = by_source_.find(path);
  if (known != by_source_.end()) {
    const std::shared_ptr<StandIn>& stand_in = known->second;
    // One that failed is made again: the cause may have gone.
    if (stand_in->made_from(size, modified_ns) && !stand_in->wait_beyond(0, {}).failed) {
      return stand_in;
    }
    // A maker still at work removes what it made once stopped; a made one goes here.
    stand_in->stop_making();
    if (stand_in->wait_beyond(0, {}).ended) {
      std::error_code ignored;
      fs::remove(utf8_path(stand_in->path()), ignored);
    }
  }
  if (folder_.empty()) {
    const std::string folder =
        (fs::temp_directory_path() / ("kalvoro-preview-" + random_uuid4())).string();
    // Listed before it is made, so that a crash in between leaves no unrecorded folder. folder_ is
    // set after success, so a failed attempt is tried again under a new name.
    leftovers_.add(folder);
    const PrivateFolder made = make_private_folder(utf8_path(folder));
    if (!made.error.empty()) {
      leftovers_.forget(folder);
      error = "cannot make " + folder + ": " + made.error;
      return nullptr;
    }
    folder_ = folder;
  }
  const std::string output =
      (fs::path(folder_) / ("stand-in-" + std::to_string(++made_count_) + ".mp4")).string();
  if (const std::error_code made = make_private_file(utf8_path(output))) {
    error = "cannot make " + output + ": " + made.message();
    return nullptr;
  }
  auto stand_in = std::make_shared<StandIn>(output, size, modified_ns);
  by_source_[path] = stand_in;
  makers_.emplace_back(&PreviewStandIns::make, this, stand_in,
                       stand_in_args(ffmpeg_path, path, source, output));
  return stand_in;
}

void PreviewStandIns::make(std::shared_ptr<StandIn> stand_in, std::vector<std::string> args) {
  ChildOutcome outcome;
  bool stopped = false;
  try {
    queue_.run_beside([&](ConversionControl& whole) {
      MakerControl control(whole, *stand_in);
      outcome = run_controlled_child(args, control, STAND_IN_TIME_LIMIT);
      stopped = outcome.refused || control.stop_reason() != StopReason::None;
    });
  } catch (...) {
    // An exception leaving the thread would end the program, so it is turned into a failed launch
    // and takes the usual path below.
    outcome.result.launch = ProcessResult::Launch::CannotStart;
    outcome.result.launch_error = "the stand-in's ffmpeg could not be run";
  }
  const ProcessResult& result = outcome.result;
  const bool failed = stopped || result.launch != ProcessResult::Launch::Started ||
                      result.exit_status != 0;
  if (failed && !stopped) {
    app_logger().error("Could not make the preview's stand-in " + log_value(stand_in->path()) +
                       " (exit code " + std::to_string(result.exit_status) + ").\nFFmpeg Command: " +
                       log_value(join_arguments(args)) + "\nFFmpeg stderr:\n" +
                       log_lines(result.std_err + result.launch_error));
  }
  stand_in->end(failed);
  if (stopped) {
    std::error_code ignored;
    fs::remove(utf8_path(stand_in->path()), ignored);
  }
}

}  // namespace kalvoro
