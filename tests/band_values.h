// The eight bands and the output gain as a host sees them through the parameter
// values, for tests that compare whole settings after a state load or an import; the
// reference equalizer keeps its bands and writes its saved text with the same helpers.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "orvelkam_host.h"
#include "param_ids.h"

namespace orvelkam::test {

struct BandValues {
    int art = 0;
    double f = 1000;
    double db = 0;
    double q = 1;
    bool ein = true;
    bool operator==(const BandValues&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const BandValues& b) {
    return out << "{art " << b.art << ", f " << b.f << ", db " << b.db << ", q " << b.q << ", "
               << (b.ein ? "ein" : "aus") << "}";
}

using Bands = std::array<BandValues, 8>;

inline constexpr double kStandardFrequency[8] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

// What a text without band i leaves in band i: a bell at its default frequency, off.
inline BandValues band_left_out(int i) { return {0, kStandardFrequency[i], 0, 1, false}; }

// A new instance: eight bells at their default frequencies, switched on.
inline Bands new_instance_bands() {
    Bands bands;
    for (int i = 0; i < 8; ++i) bands[i] = {0, kStandardFrequency[i], 0, 1, true};
    return bands;
}

// The bands after a text that supplied `read`: those it names, the rest left out.
template <class List>
Bands bands_after(const List& read) {
    Bands bands;
    int i = 0;
    for (const BandValues& b : read) bands[i++] = b;
    for (; i < 8; ++i) bands[i] = band_left_out(i);
    return bands;
}

inline double param(const host::ClapPlugin& plugin, clap_id id) {
    return plugin.param_value(id).value_or(-12345.0);
}

inline Bands read_bands(const host::ClapPlugin& plugin) {
    Bands bands;
    using enum host::ParamKind;
    for (int i = 0; i < 8; ++i) {
        bands[i].art = int(param(plugin, host::band_param_id(i, kType)));
        bands[i].f = param(plugin, host::band_param_id(i, kFrequency));
        bands[i].db = param(plugin, host::band_param_id(i, kGain));
        bands[i].q = param(plugin, host::band_param_id(i, kQ));
        bands[i].ein = param(plugin, host::band_param_id(i, kOn)) >= 0.5;
    }
    return bands;
}

inline host::EventList band_events(int i, const BandValues& b, uint32_t time = 0) {
    using enum host::ParamKind;
    return host::EventList{{time, host::band_param_id(i, kType), double(b.art)},
                           {time, host::band_param_id(i, kFrequency), b.f},
                           {time, host::band_param_id(i, kGain), b.db},
                           {time, host::band_param_id(i, kQ), b.q},
                           {time, host::band_param_id(i, kOn), b.ein ? 1.0 : 0.0}};
}

// Sets every band (and the output gain, when given) through flush, as a host does
// while the instance is not processing.
inline void set_bands(host::ClapPlugin& plugin, const Bands& bands,
                      std::optional<double> aus = std::nullopt) {
    host::EventList events;
    for (int i = 0; i < 8; ++i) {
        host::EventList one = band_events(i, bands[i]);
        for (uint32_t e = 0; e < one.size(); ++e) events.add(one[e].param_value);
    }
    if (aus) events.add(host::ParamChange{0, host::kOutputGainId, *aus});
    plugin.flush(events);
}

// The band line that state save writes, without its separator.
inline std::string saved_band_line(const BandValues& b) {
    static const char* const keys[6] = {"glocke",   "tiefen",   "hoehen",
                                        "hochpass", "tiefpass", "kerbe"};
    char line[200];
    std::snprintf(line, sizeof line,
                  "  {\"art\": \"%s\", \"f\": %.6g, \"db\": %.6g, \"q\": %.6g, \"ein\": %s}",
                  keys[b.art], b.f, b.db, b.q, b.ein ? "true" : "false");
    return line;
}

// A text in the saved form (the sample rate is never read back); without a trailer
// when `aus` is not given.
inline std::string state_text(const Bands& bands, std::optional<double> aus = std::nullopt,
                              int fs = 48000) {
    std::string text =
        "{\n \"v\": 1,\n \"art\": \"tanvik-entzerrung\",\n \"fs\": " + std::to_string(fs) +
        ",\n \"baender\": [";
    for (int i = 0; i < 8; ++i) text += (i ? ",\n" : "\n") + saved_band_line(bands[i]);
    text += "\n ]\n}";
    if (aus) {
        char trailer[64];
        std::snprintf(trailer, sizeof trailer, "\n{\"plugin\":\"orvelkam\",\"aus\":%.6g}", *aus);
        text += trailer;
    }
    return text;
}

// Settings unlike any default, so that a change or a refusal shows in every field.
inline Bands unusual_bands() {
    Bands bands;
    for (int i = 0; i < 8; ++i)
        bands[i] = {5 - i % 6, 300.0 + 111 * i, -7.5 + i, 0.5 + 0.25 * i, i % 2 == 0};
    return bands;
}

}  // namespace orvelkam::test
