#include "conversion/source_corrections.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace kalvoro {
namespace {

// ffprobe's name when zscale knows it by the same name, else fallback: the chain holds only
// names from these lists.
std::string known_or(const std::string& name, std::initializer_list<std::string_view> known,
                     std::string_view fallback) {
  const bool is_known = std::find(known.begin(), known.end(), name) != known.end();
  return std::string(is_known ? std::string_view(name) : fallback);
}

bool is_hdr_transfer(const std::string& transfer) {
  return transfer == "smpte2084" || transfer == "arib-std-b67";
}

// What the source's frames are, told to zscale outright: a stream tagged in part would leave it
// without a way between the two colour spaces.
std::string source_colours(const SourceVideo& video, std::string_view default_transfer) {
  const std::string transfer =
      known_or(video.color_transfer,
               {"bt709", "smpte170m", "bt470bg", "bt470m", "bt2020-10", "bt2020-12", "smpte2084",
                "arib-std-b67", "iec61966-2-1", "linear"},
               default_transfer);
  const std::string primaries = known_or(
      video.color_primaries, {"bt709", "bt2020", "smpte170m", "bt470bg", "smpte431", "smpte432"},
      "bt2020");
  const std::string matrix = known_or(
      video.color_space, {"bt709", "bt2020nc", "bt2020c", "smpte170m", "bt470bg"}, "bt2020nc");
  return "tin=" + transfer + ":pin=" + primaries + ":min=" + matrix;
}

}  // namespace

std::string source_corrections(const std::optional<SourceVideo>& source) {
  if (!source) return "";
  // Light is linear with 1.0 at 100 cd/m² (tonemap's own unit): HDR graded with its reference
  // white at 203 cd/m² keeps the brightness of its SDR grade, and mobius leaves what lies low
  // as it is and rolls the highlights off. A white at 1.0 went 2% darker than the SDR clip's on
  // the PQ and HLG fixtures, hable 36%, reinhard 7%; no tone map at all left PQ 12% darker.
  if (is_hdr_transfer(source->color_transfer)) {
    return "zscale=" + source_colours(*source, "smpte2084") +
           ":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:desat=0,"
           "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  }
  if (source->color_primaries == "bt2020") {
    return "zscale=" + source_colours(*source, "bt2020-10") +
           ":t=bt709:p=bt709:m=bt709:r=tv,format=yuv420p";
  }
  return "";
}

std::string with_source_corrections(const std::optional<SourceVideo>& source,
                                    const std::string& chain) {
  const std::string corrections = source_corrections(source);
  return corrections.empty() ? chain : corrections + "," + chain;
}

}  // namespace kalvoro
