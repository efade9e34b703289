#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversion/conversions.h"
#include "conversion/leftovers.h"
#include "conversion/video_probe.h"

namespace kalvoro {

// The longest ffmpeg may take to make one stand-in.
constexpr std::chrono::milliseconds STAND_IN_TIME_LIMIT = std::chrono::hours(3);

// ffmpeg's argument list that makes the stand-in of a source the web view cannot play: its first
// video stream turned upright and put right (source_corrections.h), at most 720 px high, in
// H.264 in fragmented MP4 written as it goes, so that it can be played while it is made.
std::vector<std::string> stand_in_args(const std::string& ffmpeg_path,
                                       const std::string& source_path,
                                       const std::optional<SourceVideo>& source,
                                       const std::string& output_path);

// One stand-in, made or being made.
class StandIn {
 public:
  StandIn(std::string path, std::uint64_t source_size, std::int64_t source_modified_ns)
      : path_(std::move(path)), source_size_(source_size), source_modified_ns_(source_modified_ns) {}

  const std::string& path() const { return path_; }
  bool made_from(std::uint64_t size, std::int64_t modified_ns) const {
    return size == source_size_ && modified_ns == source_modified_ns_;
  }

  struct Made {
    std::uint64_t bytes = 0;  // written so far
    bool ended = false;       // ffmpeg has ended
    bool failed = false;      // ... without a whole stand-in
  };
  // What is made once more than offset bytes are, or ffmpeg has ended, or most has passed.
  Made wait_beyond(std::uint64_t offset, std::chrono::milliseconds most) const;

  // For its maker: the child making it, killed by stop_making.
  void end(bool failed);
  bool making_started(ChildRunner& runner, ChildHandle child);
  void making_ended();
  bool stopped() const { return stopped_.load(); }
  // Stops its maker (the source changed, or the program ends).
  void stop_making();

 private:
  const std::string path_;
  const std::uint64_t source_size_;
  const std::int64_t source_modified_ns_;
  std::atomic<int> state_{0};  // 0 making, 1 made, 2 failed
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  ChildRunner* runner_ = nullptr;        // GUARDED_BY(mutex_)
  std::optional<ChildHandle> child_;     // GUARDED_BY(mutex_)
};

// The stand-ins of this run, one per source path at a time, in a folder of the run's own (made
// for this user alone on first use) that goes at the end with all of them. Their ffmpeg runs
// beside the conversions (queue.run_beside): killed when the program ends.
class PreviewStandIns {
 public:
  PreviewStandIns(ConversionQueue& queue, Leftovers& leftovers) : queue_(queue), leftovers_(leftovers) {}
  // Stops the makers still running, joins them, removes the folder.
  ~PreviewStandIns();
  PreviewStandIns(const PreviewStandIns&) = delete;
  PreviewStandIns& operator=(const PreviewStandIns&) = delete;

  // The stand-in of the source at path as it is now (its size and modification time): the one
  // made or being made, else a new one whose making starts, the older one of that path stopped
  // and removed. nullptr when the folder cannot be made (error set).
  std::shared_ptr<StandIn> stand_in_for(const std::string& ffmpeg_path, const std::string& path,
                                        const std::optional<SourceVideo>& source,
                                        std::uint64_t size, std::int64_t modified_ns,
                                        std::string& error);

 private:
  void make(std::shared_ptr<StandIn> stand_in, std::vector<std::string> args);

  ConversionQueue& queue_;
  Leftovers& leftovers_;
  std::mutex mutex_;
  std::string folder_;                                         // GUARDED_BY(mutex_)
  std::map<std::string, std::shared_ptr<StandIn>> by_source_;  // GUARDED_BY(mutex_)
  std::vector<std::thread> makers_;                            // GUARDED_BY(mutex_)
  std::uint64_t made_count_ = 0;                               // GUARDED_BY(mutex_)
};

}  // namespace kalvoro
