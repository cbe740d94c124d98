// The plug-in's parameter ids, for the tools, the tests and the benchmarks: the one place
// outside the core that spells their layout. Band b (counted from 0: "Band 1" is band 0) has
// five parameters, id b * 16 + kind; the output gain and the load switch follow at 1000 and
// 1001. The core keeps its own copy; a catalogue test holds this one against the plug-in.
//
//   EventList{{0, band_param_id(2, ParamKind::kGain), 6.0}}    // "Band 3 Verstärkung" +6 dB
#pragma once

#include <optional>

#include "clap/id.h"

namespace orvelkam::host {

inline constexpr int kBandCount = 8;

// A band's parameters, in catalogue order.
enum class ParamKind : clap_id { kType = 0, kFrequency = 1, kGain = 2, kQ = 3, kOn = 4 };
inline constexpr int kKindCount = 5;
inline constexpr ParamKind kParamKinds[kKindCount] = {
    ParamKind::kType, ParamKind::kFrequency, ParamKind::kGain, ParamKind::kQ, ParamKind::kOn};

// Ids per band: kinds 5 ... 15 of a band name no parameter.
inline constexpr clap_id kBandIdStride = 16;

inline constexpr clap_id kOutputGainId = 1000;
inline constexpr clap_id kLoadSwitchId = 1001;  // "Datei laden"

inline constexpr clap_id band_param_id(int band, ParamKind kind) {
    return static_cast<clap_id>(band) * kBandIdStride + static_cast<clap_id>(kind);
}

struct BandParam {
    int band;
    ParamKind kind;
    bool operator==(const BandParam&) const = default;
};

// The band and kind that `id` names; nothing for the output gain, the load switch and the ids
// of no parameter.
inline constexpr std::optional<BandParam> band_param_of(clap_id id) {
    if (id >= kBandCount * kBandIdStride || id % kBandIdStride >= static_cast<clap_id>(kKindCount))
        return std::nullopt;
    return BandParam{static_cast<int>(id / kBandIdStride),
                     static_cast<ParamKind>(id % kBandIdStride)};
}

// Band by band, then the output gain and the load switch: 42.
inline constexpr int kParamCount = kBandCount * kKindCount + 2;

}  // namespace orvelkam::host
