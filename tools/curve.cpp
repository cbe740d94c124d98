// orvelkam curve: the plug-in's magnitude response, measured from its impulse response
// (FFTW) and drawn on a logarithmic frequency axis (cairo), with the numbers as CSV.
#include <cairo-svg.h>
#include <cairo.h>
#include <fftw3.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "audio_file.h"
#include "cli.h"
#include "commands.h"
#include "output_file.h"
#include "param_ids.h"
#include "session.h"

namespace orvelkam::tool {
namespace fs = std::filesystem;

const char kCurveHelp[] = R"(usage: orvelkam curve [options] [OUT.png | OUT.svg]

Measures the magnitude response of ORVELKAM.clap with the given equalization:
an impulse through the plug-in for each band that is on, alone, until what
still rings is below the error, and one through the output gain; the curve is
the product of their exact spectra, within 0.01 dB of the filters' design
wherever each band's own level is above -100 dB. Draws it from 20 Hz to
20 kHz (or half the rate) on a logarithmic axis, each band that is on marked
with its type name where it acts (a band above half the rate acts at 0.499 of
the rate), as PNG or SVG by OUT's extension, and/or writes the numbers with
--csv. The summary goes to standard error.

options:
  --eq FILE          load an equalization (browser-equalizer file or saved state)
  --set NAME=TEXT    set one parameter by its German name; repeatable, after --eq
  --rate HZ          sample rate of the measurement (default 48000)
  --csv FILE         also write frequency_hz,gain_db rows (the drawn points,
                     band frequencies included); "-" for standard output
  --size WxH         picture size in pixels (default 1200x640)
  --db-range MIN:MAX the level axis, e.g. -30:12 (default: fitted to the curve,
                     at least -12 to +12 dB; a notch may run off the bottom)
  --plugin PATH      the ORVELKAM.clap to load
  -q, --quiet        no summary line
  -h, --help         this text
      --version      program and library versions
)";

namespace {

constexpr double kLowest = 20, kHighest = 20000;
constexpr int kGridPoints = 720;

struct Curve {
    std::vector<double> hz, db;
    double at(double f) const {
        auto it = std::lower_bound(hz.begin(), hz.end(), f);
        if (it == hz.end()) return db.back();
        return db[static_cast<size_t>(it - hz.begin())];
    }
};

// ---------------------------------------------------------------------------
// Measuring
//
// The plug-in's output is 32-bit float, which limits one impulse response to about 140 dB
// between its loudest part and what it can still show. Eight narrow bells at one frequency
// span almost 200 dB, so each band is measured alone (the others switched off, the output
// gain at 0 dB) and the output gain once with every band off; the chain is linear, so the
// product of these responses is the chain's response. Each band's response is measured
// until what rings on after it is bounded below the error, and its spectrum is taken
// exactly (a DFT longer than the response, read at its bins, or a direct sum), never
// interpolated.

// The frequency where the plug-in designs a band: no higher than 0.499 of the rate.
double acting_frequency(const BandSetting& band, int rate) {
    return std::fmin(0.499 * rate, band.f);
}

// The two poles of a band's section as the plug-in designs it (the cookbook's denominator).
// Only they decide how long a response is measured; the response itself is measured.
struct Poles {
    std::complex<double> p1, p2;
};

Poles design_poles(const BandSetting& band, int rate) {
    const double w0 = acting_frequency(band, rate) * 2 * M_PI / rate;
    const double c = std::cos(w0), alpha = std::sin(w0) / (2 * band.q);
    const double A = std::pow(10.0, band.db / 40);
    double a0, a1, a2;
    switch (std::lround(band.art)) {
    case 1:
    case 2: {
        const double r = 2 * std::sqrt(A) * alpha, sign = std::lround(band.art) == 1 ? 1 : -1;
        a0 = (A + 1) + sign * (A - 1) * c + r;
        a1 = -2 * sign * ((A - 1) + sign * (A + 1) * c);
        a2 = (A + 1) + sign * (A - 1) * c - r;
        break;
    }
    case 3:
    case 4:
    case 5: a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha; break;
    default: a0 = 1 + alpha / A, a1 = -2 * c, a2 = 1 - alpha / A;
    }
    a1 /= a0, a2 /= a0;
    const std::complex<double> root = std::sqrt(std::complex<double>(a1 * a1 - 4 * a2));
    // The larger root first, then the other from their product: no cancellation.
    const std::complex<double> p1 = (-a1 + (a1 > 0 ? -root : root)) / 2.0;
    return {p1, std::abs(p1) > 0 ? a2 / p1 : std::complex<double>(0)};
}

// An upper bound of sum |h[n + m]| over m >= 0, from h[n] and h[n + 1]: past its first
// sample a section's response is made of its two modes only.
double remainder_bound(const Poles& poles, double h0, double h1) {
    if (h0 == 0 && h1 == 0) return 0;  // nothing rings on
    const double r1 = std::abs(poles.p1), r2 = std::abs(poles.p2);
    const std::complex<double> gap = poles.p1 - poles.p2;
    double separate = INFINITY, double_pole = INFINITY;
    if (std::abs(gap) > 0) {
        const std::complex<double> c1 = (h1 - poles.p2 * h0) / gap, c2 = h0 - c1;
        separate = std::abs(c1) / (1 - r1) + std::abs(c2) / (1 - r2);
    }
    // (Nearly) equal poles: (c + d m) p^m.
    const double r = (r1 + r2) / 2;
    const std::complex<double> p = (poles.p1 + poles.p2) / 2.0;
    if (std::abs(p) > 0)
        double_pole = std::fabs(h0) / (1 - r) + std::abs(h1 / p - h0) * r / ((1 - r) * (1 - r));
    const double bound = std::min(separate, double_pole);
    return std::isnan(bound) ? INFINITY : bound;
}

// How far below its smallest level a band's remainder must lie. High-pass, low-pass and
// notch fall towards zero: their remainder is kept below what float output can show.
double remainder_tolerance(const BandSetting& band) {
    const double level = std::min(1.0, std::pow(10.0, band.db / 20));
    switch (std::lround(band.art)) {
    case 1:
    case 2: return 1e-5 * level / std::max(1.0, band.q);  // a steep shelf dips about Q deep
    case 3:
    case 4:
    case 5: return 1e-9;
    default: return 1e-5 * level;
    }
}

constexpr uint32_t kBlock = 4096;

// Runs an impulse through the plug-in as it is set now and hands each block of channel 0
// to `take(samples, offset)`, until `take` returns false.
template <typename Take>
void run_impulse(host::ClapPlugin& plugin, int rate, Take&& take) {
    if (!plugin.activate(rate, 1, kBlock) || !plugin.start_processing())
        throw Failure(kExitPluginFailed, format("ORVELKAM would not start at %d Hz", rate));
    host::AudioBuffers buffers(kBlock);
    for (uint32_t ch = 0; ch < 2; ++ch) std::ranges::fill(buffers.input(ch), 0.0f);
    buffers.input(0)[0] = 1.0f;
    for (size_t done = 0;; done += kBlock) {
        plugin.process(buffers, kBlock);
        buffers.input(0)[0] = 0.0f;
        if (!take(std::span<const float>(buffers.output(0)), done)) break;
    }
    plugin.stop_processing();
    plugin.deactivate();
}

// Only band `solo` on (none for -1), the output gain at `output_db`.
void set_solo(host::ClapPlugin& plugin, const std::vector<BandSetting>& bands, int solo,
              double output_db) {
    host::EventList events;
    for (size_t b = 0; b < bands.size(); ++b)
        events.add(host::ParamChange{0,
                                     host::band_param_id(static_cast<int>(b), host::ParamKind::kOn),
                                     static_cast<int>(b) == solo ? 1.0 : 0.0});
    events.add(host::ParamChange{0, host::kOutputGainId, output_db});
    plugin.flush(events);
}

void restore(host::ClapPlugin& plugin, const std::vector<BandSetting>& bands, double output_db) {
    host::EventList events;
    for (size_t b = 0; b < bands.size(); ++b)
        events.add(host::ParamChange{0,
                                     host::band_param_id(static_cast<int>(b), host::ParamKind::kOn),
                                     bands[b].on ? 1.0 : 0.0});
    events.add(host::ParamChange{0, host::kOutputGainId, output_db});
    plugin.flush(events);
}

// The length of the band's impulse response that leaves a remainder below its tolerance
// (trailing zeros left off).
size_t ring_length(host::ClapPlugin& plugin, int rate, const BandSetting& band) {
    const Poles poles = design_poles(band, rate);
    const double tolerance = remainder_tolerance(band) / 2;  // the bound is estimated from floats
    const size_t limit = static_cast<size_t>(200.0 * rate);  // far beyond any band's ring-out
    size_t length = 0;
    run_impulse(plugin, rate, [&](std::span<const float> out, size_t offset) {
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != 0) length = offset + i + 1;
        if (offset + out.size() >= limit)
            throw Failure(kExitInternal,
                          format("band %d still rings after %zu samples", band.number, limit));
        const size_t n = out.size();
        return remainder_bound(poles, out[n - 2], out[n - 1]) > tolerance;
    });
    return length;
}

// sum over m of h[m] e^(-j 2 pi f (m stride + phase) / rate): the part of a response's
// spectrum that every stride-th sample from `phase` on makes. The phase is taken afresh
// every 1024 samples, so that no error grows with the length.
std::complex<double> dtft(std::span<const double> h, double f, int rate, size_t stride = 1,
                          size_t phase = 0) {
    const std::complex<double> turn = std::polar(1.0, -2 * M_PI * f * stride / rate);
    std::complex<double> sum = 0;
    for (size_t start = 0; start < h.size(); start += 1024) {
        const double n = static_cast<double>(start * stride + phase);
        std::complex<double> w =
            std::polar(1.0, -2 * M_PI * std::fmod(f * n, static_cast<double>(rate)) / rate);
        const size_t end = std::min(h.size(), start + 1024);
        for (size_t m = start; m < end; ++m) {
            sum += h[m] * w;
            w *= turn;
        }
    }
    return sum;
}

struct FftwBuffer {
    double* data = nullptr;
    fftw_plan plan = nullptr;
    size_t size = 0;
    explicit FftwBuffer(size_t n) : size(n) {
        data = fftw_alloc_real(2 * (n / 2 + 1));
        if (!data) throw Failure(kExitInternal, format("no memory for a %zu-point transform", n));
        auto* spectrum = reinterpret_cast<fftw_complex*>(data);
        plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), data, spectrum, FFTW_ESTIMATE);
    }
    ~FftwBuffer() {
        fftw_destroy_plan(plan);
        fftw_free(data);
    }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    std::complex<double> bin(size_t k) const { return {data[2 * k], data[2 * k + 1]}; }
};

// The points of the curve: an even spread on the log axis, each on a bin of the transform
// (`bins_per_hz` apart), plus each band's own frequency where the plug-in designs it.
std::vector<double> curve_frequencies(double highest, size_t bins_per_hz,
                                      const std::vector<double>& own) {
    std::vector<double> frequencies;
    const double per_hz = static_cast<double>(bins_per_hz);
    for (int i = 0; i < kGridPoints; ++i) {
        const double f =
            kLowest * std::pow(highest / kLowest, static_cast<double>(i) / (kGridPoints - 1));
        frequencies.push_back(std::min(std::round(f * per_hz), std::floor(highest * per_hz)) /
                              per_hz);
    }
    frequencies.insert(frequencies.end(), own.begin(), own.end());
    std::sort(frequencies.begin(), frequencies.end());
    frequencies.erase(std::unique(frequencies.begin(), frequencies.end(),
                                  [](double a, double b) { return std::fabs(a - b) < 1e-9 * b; }),
                      frequencies.end());
    return frequencies;
}

// The transform's size at most; a longer response is taken in `phases` interleaved parts,
// one plug-in run each.
constexpr size_t kMostPoints = size_t{1} << 22;

struct Transform {
    size_t seconds, phases, points;  // points per phase
};

// A whole number of seconds (at least 10) holds every response whole and puts the bins on
// multiples of 1 / seconds Hz: 20 Hz, 20 kHz and half the rate among them.
Transform transform_for(size_t longest, int rate) {
    const size_t per_second = static_cast<size_t>(rate);
    size_t seconds = std::max<size_t>(10, (longest + per_second - 1) / per_second);
    size_t phases = 1;
    while (seconds * per_second / phases > kMostPoints) phases *= 2;
    seconds = (seconds + 2 * phases - 1) / (2 * phases) * (2 * phases);
    return {seconds, phases, seconds * per_second / phases};
}

// One band's spectrum at `frequencies`, measured from its impulse response of `length`
// samples: summed directly when short, else through the transform, phase by phase.
std::vector<std::complex<double>> band_spectrum(host::ClapPlugin& plugin, int rate, size_t length,
                                                const Transform& t,
                                                const std::vector<double>& frequencies,
                                                std::unique_ptr<FftwBuffer>& buffer) {
    std::vector<std::complex<double>> spectrum(frequencies.size(), 0.0);
    const double seconds = static_cast<double>(t.seconds);
    auto is_bin = [&](double f) { return f * seconds == std::round(f * seconds); };
    const bool direct = length * frequencies.size() < 8 * t.points * t.phases;
    if (direct) {
        std::vector<double> h(length);
        run_impulse(plugin, rate, [&](std::span<const float> out, size_t offset) {
            for (size_t i = 0; i < out.size() && offset + i < length; ++i) h[offset + i] = out[i];
            return offset + out.size() < length;
        });
        for (size_t i = 0; i < frequencies.size(); ++i) spectrum[i] = dtft(h, frequencies[i], rate);
        return spectrum;
    }
    if (!buffer) buffer = std::make_unique<FftwBuffer>(t.points);
    for (size_t phase = 0; phase < t.phases; ++phase) {
        double* into = buffer->data;
        std::fill(into, into + 2 * (t.points / 2 + 1), 0.0);
        run_impulse(plugin, rate, [&](std::span<const float> out, size_t offset) {
            for (size_t i = 0; i < out.size(); ++i) {
                const size_t n = offset + i;
                if (n < length && n % t.phases == phase) into[n / t.phases] = out[i];
            }
            return offset + out.size() < length;
        });
        const size_t count = (length + t.phases - 1 - phase) / t.phases;
        // The points off the bins first: the transform overwrites the response.
        for (size_t i = 0; i < frequencies.size(); ++i)
            if (!is_bin(frequencies[i]))
                spectrum[i] += dtft(std::span<const double>(into, count), frequencies[i], rate,
                                    t.phases, phase);
        fftw_execute(buffer->plan);
        for (size_t i = 0; i < frequencies.size(); ++i) {
            const double f = frequencies[i];
            if (!is_bin(f)) continue;
            // Bin k of the whole response is bin k of each part, shifted by the part's phase;
            // a part's transform is periodic in k and symmetric about half its size.
            const size_t k = static_cast<size_t>(std::llround(f * seconds)) % t.points;
            const std::complex<double> value =
                k <= t.points / 2 ? buffer->bin(k) : std::conj(buffer->bin(t.points - k));
            spectrum[i] +=
                value * std::polar(1.0, -2 * M_PI * f * static_cast<double>(phase) / rate);
        }
    }
    return spectrum;
}

Curve measure(host::ClapPlugin& plugin, int rate, const std::vector<BandSetting>& bands,
              double highest) {
    const double output_db = plugin.param_value(host::kOutputGainId).value_or(0);
    std::vector<size_t> lengths(bands.size(), 0);
    size_t longest = 0;
    std::vector<double> own;
    for (size_t b = 0; b < bands.size(); ++b) {
        if (!bands[b].on) continue;
        set_solo(plugin, bands, static_cast<int>(b), 0);
        lengths[b] = ring_length(plugin, rate, bands[b]);
        longest = std::max(longest, lengths[b]);
        own.push_back(acting_frequency(bands[b], rate));
    }
    const Transform t = transform_for(longest, rate);
    Curve curve;
    curve.hz = curve_frequencies(highest, t.seconds, own);
    std::vector<double> magnitude(curve.hz.size(), 1.0);
    std::unique_ptr<FftwBuffer> buffer;
    for (size_t b = 0; b < bands.size(); ++b) {
        if (!bands[b].on) continue;
        set_solo(plugin, bands, static_cast<int>(b), 0);
        const auto spectrum = band_spectrum(plugin, rate, lengths[b], t, curve.hz, buffer);
        for (size_t i = 0; i < magnitude.size(); ++i) magnitude[i] *= std::abs(spectrum[i]);
    }

    // The output gain: every band off.
    set_solo(plugin, bands, -1, output_db);
    double gain = 0;
    run_impulse(plugin, rate, [&](std::span<const float> out, size_t) {
        gain = out[0];
        return false;
    });
    restore(plugin, bands, output_db);
    for (double m : magnitude)
        curve.db.push_back(20.0 * std::log10(std::max(std::fabs(gain) * m, 1e-30)));
    return curve;
}
// ---------------------------------------------------------------------------
// Drawing

struct Rgb {
    double r, g, b;
};
Rgb hex(unsigned v) {
    return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}
void set_colour(cairo_t* cr, Rgb c, double alpha = 1) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// One colour per band type, in type-code order.
const Rgb kTypeColours[6] = {hex(0x2a9d3f), hex(0xe07b00), hex(0x8a4fc7),
                             hex(0x8c5a3c), hex(0x0f9bb0), hex(0xd1342f)};
const Rgb kCurveColour = hex(0x1f5fbf);

struct Box {
    double x0, y0, x1, y1;
    bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

struct Plot {
    double left, top, width, height, db_top, db_bottom;
    double x(double hz) const {
        return left + width * (std::log10(hz) - std::log10(kLowest)) /
                          (std::log10(kHighest) - std::log10(kLowest));
    }
    double y(double db) const {
        db = std::clamp(db, db_bottom - 1000, db_top + 1000);  // keeps -inf out of the path
        return top + height * (db_top - db) / (db_top - db_bottom);
    }
};

double text_width(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
}

void font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

void text_at(cairo_t* cr, double x, double baseline, const std::string& text, double align = 0) {
    cairo_move_to(cr, x - align * text_width(cr, text), baseline);
    cairo_show_text(cr, text.c_str());
}

std::string hz_label(double hz) { return hz >= 1000 ? format("%gk", hz / 1000) : format("%g", hz); }

std::string db_label(double db) {
    if (db == 0) return "0";
    return format("%s%g", db > 0 ? "+" : "\u2212", std::fabs(db));
}

struct DbRange {
    bool fixed = false;  // --db-range; otherwise fitted to the curve
    double bottom = 0, top = 0;
};

// What the picture shows besides the curve.
struct Picture {
    int width, height, rate;
    DbRange range;
    std::string title, subtitle;
};

// Whole 6 dB steps around the whole curve, never less than ±12 dB, so that small changes
// look small. Only a notch's own stop band may run off the bottom: it falls towards -inf
// and would squash everything else.
DbRange fitted_range(const Curve& curve, const std::vector<BandSetting>& bands, int rate) {
    double lo = 0, hi = 0;
    for (size_t i = 0; i < curve.hz.size(); ++i) {
        const double f = curve.hz[i];
        const bool in_notch = std::any_of(bands.begin(), bands.end(), [&](const auto& b) {
            const double at = acting_frequency(b, rate);
            return b.on && std::lround(b.art) == 5 && std::fabs(f - at) <= at / (2 * b.q);
        });
        if (!in_notch) lo = std::min(lo, curve.db[i]);
        hi = std::max(hi, curve.db[i]);
    }
    return {false, std::max(std::min(-12.0, std::floor((lo - 1.5) / 6) * 6), -96.0),
            std::min(std::max(12.0, std::ceil((hi + 1.5) / 6) * 6), 60.0)};
}

// The level step between labelled lines.
double level_step(const Plot& plot) {
    const double span = plot.db_top - plot.db_bottom;
    return span <= 18 ? 3 : span <= 42 ? 6 : span <= 84 ? 12 : 24;
}

void draw_grid(cairo_t* cr, const Plot& plot, double u) {
    const double right = plot.left + plot.width, bottom = plot.top + plot.height;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
    cairo_set_source_rgb(cr, 0.985, 0.985, 0.99);
    cairo_fill(cr);

    // Frequency grid: 1, 2 … 9 of each decade; decades darker.
    cairo_set_line_width(cr, 1 * u);
    for (double decade = 10; decade <= 10000; decade *= 10) {
        for (int m = 1; m <= 9; ++m) {
            const double hz = decade * m;
            if (hz < kLowest || hz > kHighest) continue;
            const double x = std::round(plot.x(hz)) + 0.5;
            cairo_set_source_rgb(cr, m == 1 ? 0.78 : 0.9, m == 1 ? 0.78 : 0.9, m == 1 ? 0.8 : 0.92);
            cairo_move_to(cr, x, plot.top);
            cairo_line_to(cr, x, bottom);
            cairo_stroke(cr);
        }
    }
    // Level grid: a line every 6 dB (3 dB when close), labelled on multiples of the step.
    const double step = level_step(plot), minor = std::min(step, 6.0);
    for (double db = std::ceil(plot.db_bottom / minor) * minor; db <= plot.db_top + 1e-9;
         db += minor) {
        const double y = std::round(plot.y(db)) + 0.5;
        if (db == 0) {
            cairo_set_source_rgb(cr, 0.45, 0.45, 0.48);
            cairo_set_line_width(cr, 1.4 * u);
        } else {
            const double shade = std::fmod(std::fabs(db), step) == 0 ? 0.84 : 0.91;
            cairo_set_source_rgb(cr, shade, shade, shade + 0.02);
            cairo_set_line_width(cr, 1 * u);
        }
        cairo_move_to(cr, plot.left, y);
        cairo_line_to(cr, right, y);
        cairo_stroke(cr);
    }
}

// The curve, over the area between it and 0 dB.
void draw_curve(cairo_t* cr, const Plot& plot, const Curve& curve, double u) {
    cairo_save(cr);
    cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
    cairo_clip(cr);
    cairo_move_to(cr, plot.x(curve.hz.front()), plot.y(0));
    for (size_t i = 0; i < curve.hz.size(); ++i)
        cairo_line_to(cr, plot.x(curve.hz[i]), plot.y(curve.db[i]));
    cairo_line_to(cr, plot.x(curve.hz.back()), plot.y(0));
    cairo_close_path(cr);
    set_colour(cr, kCurveColour, 0.12);
    cairo_fill(cr);
    for (size_t i = 0; i < curve.hz.size(); ++i) {
        const double x = plot.x(curve.hz[i]), y = plot.y(curve.db[i]);
        if (i == 0) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
    }
    set_colour(cr, kCurveColour);
    cairo_set_line_width(cr, 2.6 * u);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    cairo_restore(cr);
}

struct Marker {
    const BandSetting* band;
    double x, y;
};

struct Label {
    const Marker* marker;
    Box box;
    int type;
    std::string name, detail;
};

// Each band that is on sits on the curve where the plug-in designs it (a band above half
// the rate acts just below it). Bands at (nearly) one spot sit side by side, so that each
// label's leader ends at its own marker instead of one covering the other.
std::vector<Marker> place_markers(const Plot& plot, const Curve& curve,
                                  const std::vector<BandSetting>& bands, int rate, double radius,
                                  double u) {
    std::vector<Marker> markers;
    for (const auto& band : bands) {
        const double f = acting_frequency(band, rate);
        if (!band.on || f < kLowest || f > kHighest) continue;
        double x = plot.x(f);
        const double y =
            std::clamp(plot.y(curve.at(f)), plot.top + radius, plot.top + plot.height - radius);
        for (bool moved = true; moved;) {
            moved = false;
            for (const auto& m : markers) {
                if (std::hypot(m.x - x, m.y - y) < 2 * radius) {
                    x = m.x + 2 * radius + 2 * u;
                    moved = true;
                }
            }
        }
        markers.push_back({&band, x, y});
    }
    return markers;
}

constexpr double kNameSize = 14, kDetailSize = 11.5, kPad = 5;

// Labels placed where they cover no other label and, if they can, not the curve.
std::vector<Label> place_labels(cairo_t* cr, const Plot& plot, const Curve& curve,
                                const std::vector<Marker>& markers, int rate, double radius,
                                double u) {
    const double right = plot.left + plot.width, bottom = plot.top + plot.height;
    std::vector<Box> taken;
    for (const auto& m : markers)
        taken.push_back({m.x - radius, m.y - radius, m.x + radius, m.y + radius});
    auto crosses_curve = [&](const Box& b) {
        for (size_t i = 0; i < curve.hz.size(); ++i) {
            const double x = plot.x(curve.hz[i]), y = plot.y(curve.db[i]);
            if (x >= b.x0 && x <= b.x1 && y >= b.y0 - 3 * u && y <= b.y1 + 3 * u) return true;
        }
        return false;
    };
    const double name_size = kNameSize * u, detail_size = kDetailSize * u, pad = kPad * u;
    std::vector<Label> labels;
    for (const auto& m : markers) {
        const BandSetting& band = *m.band;
        const int type = std::clamp(static_cast<int>(std::lround(band.art)), 0, 5);
        const bool has_gain = type <= 2;  // bell and shelves; the others ignore the gain
        const std::string name = format("%d  %s", band.number, band.art_text.c_str());
        std::string detail = band.f_text;
        if (acting_frequency(band, rate) < band.f)
            detail += format(" (wirkt bei %g Hz)", acting_frequency(band, rate));
        detail += (has_gain ? "  " + band.db_text : "") + "  " + band.q_text;
        font(cr, name_size, true);
        double w = text_width(cr, name);
        font(cr, detail_size, false);
        w = std::max(w, text_width(cr, detail)) + 2 * pad;
        const double h = name_size + detail_size + 2.2 * pad;

        Box box{};
        bool placed = false;
        const double above = m.y < plot.top + plot.height * 0.35 ? 1 : -1;  // the roomier side
        for (int pass = 0; pass < 2 && !placed; ++pass) {
            for (int level = 0; level < 8 && !placed; ++level) {
                for (double side : {above, -above}) {
                    const double gap = radius + 6 * u + level * (h + 4 * u);
                    const double y0 = side < 0 ? m.y - gap - h : m.y + gap;
                    const double x0 = std::clamp(m.x - w / 2, plot.left + 2 * u, right - w - 2 * u);
                    Box candidate{x0, y0, x0 + w, y0 + h};
                    if (candidate.y0 < plot.top + 2 * u || candidate.y1 > bottom - 2 * u) continue;
                    if (std::any_of(taken.begin(), taken.end(),
                                    [&](const Box& b) { return b.overlaps(candidate); }))
                        continue;
                    if (pass == 0 && crosses_curve(candidate)) continue;
                    box = candidate;
                    placed = true;
                    break;
                }
            }
        }
        if (!placed)
            box = {m.x - w / 2, m.y - radius - 6 * u - h, m.x + w / 2, m.y - radius - 6 * u};
        taken.push_back(box);
        labels.push_back({&m, box, type, name, detail});
    }
    return labels;
}

// Leaders first, then labels and markers over them: no leader crosses a label's text.
void draw_labels(cairo_t* cr, const std::vector<Label>& labels, double radius, double u) {
    for (const auto& l : labels) {
        const double ly = l.box.y0 > l.marker->y ? l.box.y0 : l.box.y1;
        cairo_move_to(cr, l.marker->x, l.marker->y);
        cairo_line_to(cr, std::clamp(l.marker->x, l.box.x0 + 4 * u, l.box.x1 - 4 * u), ly);
        set_colour(cr, kTypeColours[l.type], 0.7);
        cairo_set_line_width(cr, 1.2 * u);
        cairo_stroke(cr);
    }
    const double name_size = kNameSize * u, detail_size = kDetailSize * u, pad = kPad * u;
    for (const auto& l : labels) {
        const Box& box = l.box;
        cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
        cairo_fill_preserve(cr);
        set_colour(cr, kTypeColours[l.type]);
        cairo_set_line_width(cr, 1.2 * u);
        cairo_stroke(cr);
        font(cr, name_size, true);
        text_at(cr, box.x0 + pad, box.y0 + pad + name_size * 0.85, l.name);
        font(cr, detail_size, false);
        cairo_set_source_rgb(cr, 0.25, 0.25, 0.28);
        text_at(cr, box.x0 + pad, box.y0 + pad + name_size + detail_size * 0.95, l.detail);
    }
    for (const auto& l : labels) {
        cairo_new_path(cr);  // showing text left a current point; the arc must not join it
        cairo_arc(cr, l.marker->x, l.marker->y, radius, 0, 2 * M_PI);
        set_colour(cr, kTypeColours[l.type]);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 2 * u);
        cairo_stroke(cr);
        font(cr, 12 * u, true);
        text_at(cr, l.marker->x, l.marker->y + 4.3 * u, std::to_string(l.marker->band->number),
                0.5);
    }
}

// Frame, ticks, axis names and the titles.
void draw_frame(cairo_t* cr, const Plot& plot, const Picture& picture, double u) {
    const double bottom = plot.top + plot.height;
    cairo_rectangle(cr, plot.left + 0.5, plot.top + 0.5, plot.width - 1, plot.height - 1);
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.58);
    cairo_set_line_width(cr, 1 * u);
    cairo_stroke(cr);
    font(cr, 13 * u, false);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.22);
    for (double hz : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0})
        text_at(cr, plot.x(hz), bottom + 20 * u, hz_label(hz),
                hz == kLowest    ? 0.2
                : hz == kHighest ? 0.8
                                 : 0.5);
    const double step = level_step(plot);
    for (double db = std::ceil(plot.db_bottom / step) * step; db <= plot.db_top + 1e-9; db += step)
        text_at(cr, plot.left - 9 * u, plot.y(db) + 4.5 * u, db_label(db), 1);
    font(cr, 13 * u, true);
    text_at(cr, plot.left + plot.width / 2, bottom + 46 * u, "Frequenz (Hz)", 0.5);
    cairo_save(cr);
    cairo_translate(cr, 24 * u, plot.top + plot.height / 2);
    cairo_rotate(cr, -M_PI / 2);
    text_at(cr, 0, 0, "Pegel (dB)", 0.5);
    cairo_restore(cr);

    font(cr, 20 * u, true);
    set_colour(cr, hex(0x1a1a1e));
    text_at(cr, plot.left, 32 * u, picture.title);
    font(cr, 13 * u, false);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.38);
    text_at(cr, plot.left, 54 * u, picture.subtitle);
}

void draw(cairo_t* cr, const Picture& picture, const Curve& curve,
          const std::vector<BandSetting>& bands) {
    const double s = std::min(picture.width / 1200.0, picture.height / 640.0);
    const double u = std::max(s, 0.5);  // text and strokes stay readable when small
    const DbRange range =
        picture.range.fixed ? picture.range : fitted_range(curve, bands, picture.rate);
    const Plot plot{
        82 * u,    74 * u,      picture.width - 82 * u - 28 * u, picture.height - 74 * u - 66 * u,
        range.top, range.bottom};
    draw_grid(cr, plot, u);
    draw_curve(cr, plot, curve, u);
    const double radius = 10 * u;
    const std::vector<Marker> markers = place_markers(plot, curve, bands, picture.rate, radius, u);
    draw_labels(cr, place_labels(cr, plot, curve, markers, picture.rate, radius, u), radius, u);
    draw_frame(cr, plot, picture, u);
}

std::string lower_extension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

void write_picture(const fs::path& out, const Picture& picture, const Curve& curve,
                   const std::vector<BandSetting>& bands) {
    const int width = picture.width, height = picture.height;
    const bool svg = lower_extension(out.string()) == ".svg";  // else .png, as checked before

    OutputFile output(out.string());
    // cairo writes through us, so that the picture goes where OutputFile decided.
    struct Sink {
        OutputFile& file;
        std::string error;
    } sink{output, {}};
    const cairo_write_func_t write = [](void* closure, const unsigned char* data,
                                        unsigned int length) {
        auto& s = *static_cast<Sink*>(closure);
        try {
            s.file.write_all(data, length);
            return CAIRO_STATUS_SUCCESS;
        } catch (const Failure& failure) {
            if (s.error.empty()) s.error = failure.what();
            return CAIRO_STATUS_WRITE_ERROR;
        }
    };
    cairo_surface_t* surface =
        svg ? cairo_svg_surface_create_for_stream(write, &sink, width, height)
            : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    draw(cr, picture, curve, bands);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS && !svg)
        status = cairo_surface_write_to_png_stream(surface, write, &sink);
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // Drops cairo's and fontconfig's caches, so that leak checkers see only our own memory.
    cairo_debug_reset_static_data();
    FcFini();
    if (!sink.error.empty()) throw Failure(kExitOutputFailed, sink.error);
    if (status != CAIRO_STATUS_SUCCESS)
        throw Failure(kExitOutputFailed,
                      "cannot write " + out.string() + ": " + cairo_status_to_string(status));
    output.commit();
}

std::string csv_text(const Curve& curve) {
    std::string text = "frequency_hz,gain_db\n";
    for (size_t i = 0; i < curve.hz.size(); ++i)
        text += format("%.6f,%.4f\n", curve.hz[i], curve.db[i]);
    return text;
}

// Written at once and checked at once, so that the message names what the system said.
void write_standard_output(const std::string& text) {
    std::fflush(stdout);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw Failure(kExitOutputFailed, std::string("cannot write to standard output: ") +
                                                 std::strerror(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
}

void write_csv(const std::string& path, const Curve& curve) {
    const std::string text = csv_text(curve);
    if (path == "-") return write_standard_output(text);
    OutputFile output(path);
    output.write_all(text.data(), text.size());
    output.commit();
}

struct CurveOptions {
    Arguments args;
    int rate = 48000;
    std::string picture, csv;  // empty: not asked for
    int width = 1200, height = 640;
    DbRange range;
};

DbRange parse_db_range(const std::string& text) {
    DbRange range;
    char* end = nullptr;
    range.bottom = std::strtod(text.c_str(), &end);
    const bool colon = *end == ':';
    if (colon) range.top = std::strtod(end + 1, &end);
    if (!colon || *end != '\0' || !(range.bottom < range.top) || range.bottom < -200 ||
        range.top > 200 || text.find_first_of("xXnNiI") != std::string::npos)
        throw Failure(kExitUsage,
                      "--db-range takes MIN:MAX in dB, MIN below MAX, for example -30:12; not \"" +
                          text + "\"");
    range.fixed = true;
    return range;
}

// Everything on the command line is checked before the plug-in is loaded.
CurveOptions parse_curve_options(const Arguments& args) {
    CurveOptions o;
    o.args = args;
    if (args.positional.size() > 1)
        throw Failure(kExitUsage, "curve takes one picture file: orvelkam curve [options] OUT.png");
    if (args.positional.empty() && !args.has("csv"))
        throw Failure(kExitUsage,
                      "curve needs a picture file (OUT.png or OUT.svg), --csv FILE, or both");
    o.rate = static_cast<int>(parse_integer(args.value("rate", "48000"), "--rate", 8000, 768000));
    if (args.has("size")) {
        const std::string size = args.value("size");
        const size_t x = size.find_first_of("xX");
        if (x == std::string::npos)
            throw Failure(kExitUsage, "--size takes WIDTHxHEIGHT, for example 1600x900");
        o.width =
            static_cast<int>(parse_integer(size.substr(0, x), "the width of --size", 320, 8000));
        o.height =
            static_cast<int>(parse_integer(size.substr(x + 1), "the height of --size", 200, 8000));
    }
    if (args.has("db-range")) o.range = parse_db_range(args.value("db-range"));
    if (!args.positional.empty()) {
        o.picture = args.positional[0];
        const std::string extension = lower_extension(o.picture);
        if (extension != ".png" && extension != ".svg")
            throw Failure(kExitUnsupportedFormat,
                          "curve draws .png or .svg pictures, not \"" + o.picture + "\"");
    }
    o.csv = args.value("csv");
    refuse_outputs_over_inputs({{"the picture", o.picture}, {"--csv", o.csv}},
                               {{"--eq", args.value("eq")}});
    return o;
}

// The title names the equalization and the changes made to it; the subtitle how the curve
// was measured and what is not in it.
Picture picture_of(const CurveOptions& o, Session& session, const std::vector<BandSetting>& bands) {
    Picture picture{o.width, o.height, o.rate, o.range, {}, {}};
    const std::string source = session.equalization_path().empty()
                                   ? "Grundeinstellung"
                                   : fs::path(session.equalization_path()).filename().string();
    const size_t sets = o.args.all("set").size();
    picture.title = "ORVELKAM \u2013 " + source;
    if (sets) picture.title += format(" (+%zu \u00c4nderung%s)", sets, sets == 1 ? "" : "en");
    host::ClapPlugin& plugin = session.plugin();
    const double output_gain = plugin.param_value(host::kOutputGainId).value_or(0);
    picture.subtitle =
        format("Amplitudengang aus den Impulsantworten der B\u00e4nder bei %d Hz", o.rate);
    picture.subtitle +=
        "  \u00b7  Ausgang " + plugin.value_to_text(host::kOutputGainId, output_gain).value_or("?");
    int off = 0;
    for (const auto& band : bands) off += band.on ? 0 : 1;
    if (off)
        picture.subtitle += format("  \u00b7  %d %s aus", off, off == 1 ? "Band" : "B\u00e4nder");
    return picture;
}

std::string frequency_text(double hz) {
    return hz >= 1000 ? format("%g kHz", hz / 1000) : format("%g Hz", hz);
}

// Bands set above half the rate act just below it, where the picture marks them.
void warn_of_bands_above_half_the_rate(const std::vector<BandSetting>& bands, int rate) {
    std::string which;
    int count = 0;
    for (const auto& band : bands) {
        if (!band.on || acting_frequency(band, rate) >= band.f) continue;
        which += (which.empty() ? "" : ", ") + format("%d (%s)", band.number, band.f_text.c_str());
        ++count;
    }
    if (count == 0) return;
    warn(
        format("%s %s above %s, half the rate of %d Hz; the plug-in designs %s at %g Hz, "
               "where the curve marks %s",
               count == 1 ? "band" : "bands", which.c_str(), frequency_text(rate / 2.0).c_str(),
               rate, count == 1 ? "it" : "them", 0.499 * rate, count == 1 ? "it" : "them"));
}

}  // namespace

int run_curve(std::span<char* const> argv) {
    std::vector<Option> options(std::begin(kPluginOptions), std::end(kPluginOptions));
    options.insert(options.end(), {{"rate", 0, "HZ"},
                                   {"csv", 0, "FILE"},
                                   {"size", 0, "WxH"},
                                   {"db-range", 0, "MIN:MAX"},
                                   {"quiet", 'q', nullptr}});
    const Arguments args = parse_arguments(argv, options, "curve");
    const CurveOptions o = parse_curve_options(args);
    auto session = Session::open(args);
    const std::vector<BandSetting> bands = band_settings(session->plugin());
    const double highest = std::min(kHighest, o.rate / 2.0);
    const Curve curve = measure(session->plugin(), o.rate, bands, highest);

    if (!o.picture.empty()) write_picture(o.picture, picture_of(o, *session, bands), curve, bands);
    if (!o.csv.empty()) write_csv(o.csv, curve);
    warn_of_bands_above_half_the_rate(bands, o.rate);  // a warning, with -q too
    if (!args.has("quiet")) {
        // On standard error, as render's: standard output carries only the numbers.
        const auto [lo, hi] = std::minmax_element(curve.db.begin(), curve.db.end());
        std::fprintf(stderr, "%s%s%s: response at %d Hz from 20 Hz to %s, %+.1f to %+.1f dB\n",
                     o.picture.c_str(), o.picture.empty() || o.csv.empty() ? "" : " and ",
                     o.csv == "-" ? "standard output" : o.csv.c_str(), o.rate,
                     frequency_text(highest).c_str(), *lo, *hi);
    }
    return kExitOk;
}

}  // namespace orvelkam::tool
