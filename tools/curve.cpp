// orvelkam curve: the plug-in's magnitude response, measured from its impulse response
// (FFTW) and drawn on a logarithmic frequency axis (cairo), with the numbers as CSV.
#include <cairo-svg.h>
#include <cairo.h>
#include <fftw3.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
an impulse through the plug-in, its spectrum by FFT. Draws it from 20 Hz to
20 kHz on a logarithmic axis, each band that is on marked with its type name,
as PNG or SVG by OUT's extension, and/or writes the numbers with --csv.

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

size_t power_of_two_from(double n) {
    size_t p = 1;
    while (static_cast<double>(p) < n) p <<= 1;
    return p;
}

// The impulse response runs until every band has rung down by more than 100 dB (a
// resonance of Q at f decays with the time constant Q / (pi f)). The transform is
// zero-padded until its bins lie far closer together than the narrowest band is wide,
// so that reading between two bins costs well under 0.1 dB even at its peak.
Curve measure(host::ClapPlugin& plugin, int rate, const std::vector<double>& frequencies,
              const std::vector<BandSetting>& bands) {
    double ring_seconds = 0.5, narrowest_hz = 1000;
    for (const auto& band : bands) {
        if (!band.on) continue;
        const double q = std::clamp(band.q, 0.1, 30.0), f = std::clamp(band.f, 20.0, 20000.0);
        ring_seconds = std::max(ring_seconds, 12 * q / (M_PI * f));
        narrowest_hz = std::min(narrowest_hz, f / q);
    }
    const size_t length = power_of_two_from(ring_seconds * rate);
    // At most 2^23 points (128 MB), reached only by very narrow low bands at high rates.
    const size_t n =
        std::max(length, std::min(power_of_two_from(40.0 * rate / narrowest_hz), size_t{1} << 23));
    constexpr uint32_t kBlock = 4096;
    if (!plugin.activate(rate, 1, kBlock) || !plugin.start_processing())
        throw Failure(kExitPluginFailed, format("ORVELKAM would not start at %d Hz", rate));

    double* response = fftw_alloc_real(n);
    fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
    std::unique_ptr<double, void (*)(void*)> free_response(response, fftw_free);
    std::unique_ptr<fftw_complex, void (*)(void*)> free_spectrum(spectrum, fftw_free);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), response, spectrum, FFTW_ESTIMATE);

    std::fill(response, response + n, 0.0);
    host::AudioBuffers buffers(kBlock);
    for (size_t done = 0; done < length;) {
        const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(kBlock, length - done));
        for (uint32_t ch = 0; ch < 2; ++ch) {
            std::span<float> in = buffers.input(ch);
            std::fill(in.begin(), in.end(), 0.0f);
            if (done == 0) in[0] = 1.0f;
        }
        plugin.process(buffers, frames);
        std::span<float> out = buffers.output(0);
        for (uint32_t i = 0; i < frames; ++i) response[done + i] = out[i];
        done += frames;
    }
    plugin.stop_processing();
    plugin.deactivate();
    fftw_execute(plan);
    fftw_destroy_plan(plan);

    Curve curve;
    const double bins_per_hz = static_cast<double>(n) / rate;
    for (double f : frequencies) {
        const double position = f * bins_per_hz;
        const size_t k = std::min(static_cast<size_t>(position), n / 2 - 1);
        const double t = position - static_cast<double>(k);
        const double a = std::hypot(spectrum[k][0], spectrum[k][1]);
        const double b = std::hypot(spectrum[k + 1][0], spectrum[k + 1][1]);
        const double magnitude = (1 - t) * a + t * b;
        curve.hz.push_back(f);
        curve.db.push_back(20.0 * std::log10(std::max(magnitude, 1e-10)));
    }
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

void draw(cairo_t* cr, int width, int height, const Curve& curve, const DbRange& range,
          const std::vector<BandSetting>& bands, const std::string& title,
          const std::string& subtitle) {
    const double s = std::min(width / 1200.0, height / 640.0) * 1.0;
    const double u = std::max(s, 0.5);  // text and strokes stay readable when small

    // dB range: whole 6 dB steps around the whole curve, never less than ±12 dB, so that
    // small changes look small. Only a notch's own stop band may run off the bottom: it
    // falls towards -inf and would squash everything else.
    double db_top = range.top, db_bottom = range.bottom;
    if (!range.fixed) {
        double lo = 0, hi = 0;
        for (size_t i = 0; i < curve.hz.size(); ++i) {
            const double f = curve.hz[i];
            const bool in_notch = std::any_of(bands.begin(), bands.end(), [&](const auto& b) {
                return b.on && std::lround(b.art) == 5 && std::fabs(f - b.f) <= b.f / (2 * b.q);
            });
            if (!in_notch) lo = std::min(lo, curve.db[i]);
            hi = std::max(hi, curve.db[i]);
        }
        db_top = std::min(std::max(12.0, std::ceil((hi + 1.5) / 6) * 6), 60.0);
        db_bottom = std::max(std::min(-12.0, std::floor((lo - 1.5) / 6) * 6), -96.0);
    }
    const double span = db_top - db_bottom;
    const double step = span <= 18 ? 3 : span <= 42 ? 6 : span <= 84 ? 12 : 24;

    Plot plot{82 * u, 74 * u, width - 82 * u - 28 * u, height - 74 * u - 66 * u, db_top, db_bottom};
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
    const double minor = std::min(step, 6.0);
    for (double db = std::ceil(db_bottom / minor) * minor; db <= db_top + 1e-9; db += minor) {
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

    // The curve, over the area between it and 0 dB.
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

    // Band markers on the curve, labels placed where they cover no other label.
    std::vector<Box> taken;
    const double radius = 10 * u;
    struct Marker {
        const BandSetting* band;
        double x, y;
    };
    std::vector<Marker> markers;
    for (const auto& band : bands) {
        if (!band.on || band.f < kLowest || band.f > kHighest) continue;
        double x = plot.x(band.f);
        const double y = std::clamp(plot.y(curve.at(band.f)), plot.top + radius, bottom - radius);
        // Bands at (nearly) one spot sit side by side, so that each label's leader ends at
        // its own marker instead of one covering the other.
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
        taken.push_back({x - radius, y - radius, x + radius, y + radius});
    }
    const double name_size = 14 * u, detail_size = 11.5 * u, pad = 5 * u;
    struct Label {
        const Marker* marker;
        Box box;
        int type;
        std::string name, detail;
    };
    std::vector<Label> labels;
    for (const auto& m : markers) {
        const BandSetting& band = *m.band;
        const int type = std::clamp(static_cast<int>(std::lround(band.art)), 0, 5);
        const bool has_gain = type <= 2;  // bell and shelves; the others ignore the gain
        const std::string name = format("%d  %s", band.number, band.art_text.c_str());
        const std::string detail =
            band.f_text + (has_gain ? "  " + band.db_text : "") + "  " + band.q_text;
        font(cr, name_size, true);
        double w = text_width(cr, name);
        font(cr, detail_size, false);
        w = std::max(w, text_width(cr, detail)) + 2 * pad;
        const double h = name_size + detail_size + 2.2 * pad;

        // First try to cover neither another label nor the curve, then only no label.
        auto crosses_curve = [&](const Box& b) {
            for (size_t i = 0; i < curve.hz.size(); ++i) {
                const double x = plot.x(curve.hz[i]), y = plot.y(curve.db[i]);
                if (x >= b.x0 && x <= b.x1 && y >= b.y0 - 3 * u && y <= b.y1 + 3 * u) return true;
            }
            return false;
        };
        Box box{};
        bool placed = false;
        const double above =
            m.y < plot.top + plot.height * 0.35 ? 1 : -1;  // prefer the roomier side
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
    // Leaders first, then labels and markers over them: no leader crosses a label's text.
    for (const auto& l : labels) {
        const double ly = l.box.y0 > l.marker->y ? l.box.y0 : l.box.y1;
        cairo_move_to(cr, l.marker->x, l.marker->y);
        cairo_line_to(cr, std::clamp(l.marker->x, l.box.x0 + 4 * u, l.box.x1 - 4 * u), ly);
        set_colour(cr, kTypeColours[l.type], 0.7);
        cairo_set_line_width(cr, 1.2 * u);
        cairo_stroke(cr);
    }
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

    // Frame, ticks and labels.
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
    for (double db = std::ceil(db_bottom / step) * step; db <= db_top + 1e-9; db += step)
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
    text_at(cr, plot.left, 32 * u, title);
    font(cr, 13 * u, false);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.38);
    text_at(cr, plot.left, 54 * u, subtitle);
}

void write_picture(const fs::path& out, int width, int height, const Curve& curve,
                   const DbRange& range, const std::vector<BandSetting>& bands,
                   const std::string& title, const std::string& subtitle) {
    std::string extension = out.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool svg = extension == ".svg";
    if (!svg && extension != ".png")
        throw Failure(kExitUnsupportedFormat,
                      "curve draws .png or .svg pictures, not \"" + out.string() + "\"");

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
    draw(cr, width, height, curve, range, bands, title, subtitle);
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
        text += format("%.4f,%.4f\n", curve.hz[i], curve.db[i]);
    return text;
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
    if (args.has("help")) {
        std::fputs(kCurveHelp, stdout);
        return kExitOk;
    }
    if (args.has("version")) {
        print_version();
        return kExitOk;
    }
    if (args.positional.size() > 1)
        throw Failure(kExitUsage, "curve takes one picture file: orvelkam curve [options] OUT.png");
    if (args.positional.empty() && !args.has("csv"))
        throw Failure(kExitUsage,
                      "curve needs a picture file (OUT.png or OUT.svg), --csv FILE, or both");
    const int rate =
        static_cast<int>(parse_integer(args.value("rate", "48000"), "--rate", 8000, 768000));
    int width = 1200, height = 640;
    if (args.has("size")) {
        const std::string size = args.value("size");
        const size_t x = size.find_first_of("xX");
        if (x == std::string::npos)
            throw Failure(kExitUsage, "--size takes WIDTHxHEIGHT, for example 1600x900");
        width =
            static_cast<int>(parse_integer(size.substr(0, x), "the width of --size", 320, 8000));
        height =
            static_cast<int>(parse_integer(size.substr(x + 1), "the height of --size", 200, 8000));
    }
    DbRange range;
    if (args.has("db-range")) {
        const std::string text = args.value("db-range");
        char* end = nullptr;
        range.bottom = std::strtod(text.c_str(), &end);
        const bool colon = *end == ':';
        if (colon) range.top = std::strtod(end + 1, &end);
        if (!colon || *end != '\0' || !(range.bottom < range.top) || range.bottom < -200 ||
            range.top > 200 || text.find_first_of("xXnNiI") != std::string::npos)
            throw Failure(kExitUsage,
                          "--db-range takes MIN:MAX in dB, MIN below MAX, for "
                          "example -30:12; not \"" +
                              text + "\"");
        range.fixed = true;
    }
    if (!args.positional.empty()) {
        // Refuse a wrong extension before the measurement, not after it.
        std::string extension = fs::path(args.positional[0]).extension().string();
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension != ".png" && extension != ".svg")
            throw Failure(kExitUnsupportedFormat,
                          "curve draws .png or .svg pictures, not \"" + args.positional[0] + "\"");
    }

    refuse_outputs_over_inputs({{"the picture", args.positional.empty() ? "" : args.positional[0]},
                                {"--csv", args.value("csv")}},
                               {{"--eq", args.value("eq")}});
    auto session = Session::open(args);
    host::ClapPlugin& plugin = session->plugin();
    const std::vector<BandSetting> bands = band_settings(plugin);

    // The drawn points: an even spread on the log axis plus each band's own frequency,
    // so that the numbers show every band exactly where it sits.
    const double highest = std::min(kHighest, 0.49 * rate);
    std::vector<double> frequencies;
    for (int i = 0; i < kGridPoints; ++i)
        frequencies.push_back(
            kLowest * std::pow(highest / kLowest, static_cast<double>(i) / (kGridPoints - 1)));
    for (const auto& band : bands)
        if (band.on && band.f >= kLowest && band.f <= highest) frequencies.push_back(band.f);
    std::sort(frequencies.begin(), frequencies.end());
    frequencies.erase(std::unique(frequencies.begin(), frequencies.end(),
                                  [](double a, double b) { return std::fabs(a - b) < 1e-9 * b; }),
                      frequencies.end());
    const Curve curve = measure(plugin, rate, frequencies, bands);

    const std::string source = session->equalization_path().empty()
                                   ? "Grundeinstellung"
                                   : fs::path(session->equalization_path()).filename().string();
    std::string title = "ORVELKAM \u2013 " + source;
    if (!args.all("set").empty())
        title += format(" (+%zu \u00c4nderung%s)", args.all("set").size(),
                        args.all("set").size() == 1 ? "" : "en");
    const double output_gain = plugin.param_value(host::kOutputGainId).value_or(0);
    std::string subtitle = format("Amplitudengang aus der Impulsantwort bei %d Hz", rate);
    subtitle +=
        "  \u00b7  Ausgang " + plugin.value_to_text(host::kOutputGainId, output_gain).value_or("?");
    int off = 0;
    for (const auto& band : bands) off += band.on ? 0 : 1;
    if (off) subtitle += format("  \u00b7  %d Band%s aus", off, off == 1 ? "" : "er");

    if (!args.positional.empty())
        write_picture(args.positional[0], width, height, curve, range, bands, title, subtitle);
    if (args.has("csv")) {
        const std::string csv_path = args.value("csv");
        if (csv_path == "-") {
            std::fputs(csv_text(curve).c_str(), stdout);
        } else {
            OutputFile output(csv_path);
            const std::string text = csv_text(curve);
            output.write_all(text.data(), text.size());
            output.commit();
        }
    }
    if (!args.has("quiet") && args.value("csv") != "-") {
        const auto [lo, hi] = std::minmax_element(curve.db.begin(), curve.db.end());
        std::printf("%s%s%s: response at %d Hz from 20 Hz to %s, %+.1f to %+.1f dB\n",
                    args.positional.empty() ? "" : args.positional[0].c_str(),
                    args.positional.empty() || !args.has("csv") ? "" : " and ",
                    args.has("csv") ? args.value("csv").c_str() : "", rate,
                    highest >= 1000 ? format("%g kHz", highest / 1000).c_str()
                                    : format("%g Hz", highest).c_str(),
                    *lo, *hi);
    }
    return kExitOk;
}

}  // namespace orvelkam::tool
