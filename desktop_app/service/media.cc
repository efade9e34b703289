#include "service/media.h"
namespace kalvoro {
std::string format_time(double) { throw std::logic_error("not built yet"); }
std::string build_filter_chain(long long, long long, bool) { throw std::logic_error("not built yet"); }
std::vector<std::string> build_ffmpeg_args(const ConversionJob&) { throw std::logic_error("not built yet"); }
std::optional<double> get_video_duration(const std::string&, const std::string&) { throw std::logic_error("not built yet"); }
void conversion_worker_thread(TaskTable&, std::string, ConversionJob) { throw std::logic_error("not built yet"); }
void start_conversion_worker(TaskTable&, std::string, ConversionJob) { throw std::logic_error("not built yet"); }
void abandon_running_conversions() { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
