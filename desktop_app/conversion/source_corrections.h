#pragma once

#include <optional>
#include <string>

#include "conversion/video_probe.h"

namespace kalvoro {

// The filters that put the source's own picture right before anything else sees it, as the
// first items of every chain that reads the source: HDR (PQ or HLG) tone-mapped to SDR BT.709,
// BT.2020 colours brought to BT.709. "" for SDR BT.709 video of any depth and for a source of
// which nothing is known, whose chains stay as they were. The display rotation needs no item:
// ffmpeg turns the frames upright as it decodes them.
std::string source_corrections(const std::optional<SourceVideo>& source);

// chain with the source's corrections in front of it.
std::string with_source_corrections(const std::optional<SourceVideo>& source,
                                    const std::string& chain);

}  // namespace kalvoro
