// A plain equalizer written straight from the cookbook and the block rules: the yardstick the
// plug-in's output is compared with, bit for bit, in the tests and in the benchmark. Nothing
// here is fast on purpose: coefficients and state are read from memory and written back for
// every sample of every band.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>

#include "band_values.h"
#include "clap/events.h"
#include "param_ids.h"

namespace orvelkam::reference {

// One band's five values, as a host sets and reads them.
using BandSetting = test::BandValues;

// b0, b1, b2, a1, a2, each divided by a0.
struct Row {
    double c[5];
};

// RBJ cookbook, shelves in their Q form; every expression evaluated left to right.
inline Row cookbook_row(int32_t art, double fs, double f, double db, double q) {
    const double fd = std::fmin(0.499 * fs, f);
    const double w0 = (fd * 6.283185307179586) / fs;
    const double s = std::sin(w0);
    const double c = std::cos(w0);
    const double alpha = s / (q + q);
    const double A = std::pow(10.0, db / 40.0);
    double b0, b1, b2, a0, a1, a2;
    if (art == 1 || art == 2) {
        const double r = 2 * std::sqrt(A) * alpha;
        if (art == 1) {
            b0 = A * (((A + 1) - (A - 1) * c) + r);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * (((A + 1) - (A - 1) * c) - r);
            a0 = ((A + 1) + (A - 1) * c) + r;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = ((A + 1) + (A - 1) * c) - r;
        } else {
            b0 = A * (((A + 1) + (A - 1) * c) + r);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * (((A + 1) + (A - 1) * c) - r);
            a0 = ((A + 1) - (A - 1) * c) + r;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = ((A + 1) - (A - 1) * c) - r;
        }
    } else if (art == 3) {
        b0 = 0.5 * (1 + c);
        b1 = -(1 + c);
        b2 = 0.5 * (1 + c);
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
    } else if (art == 4) {
        b0 = 0.5 * (1 - c);
        b1 = 1 - c;
        b2 = 0.5 * (1 - c);
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
    } else if (art == 5) {
        b0 = 1;
        b1 = -2 * c;
        b2 = 1;
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
    } else {
        b0 = 1 + alpha * A;
        b1 = -2 * c;
        b2 = 1 - alpha * A;
        a0 = 1 + alpha / A;
        a1 = -2 * c;
        a2 = 1 - alpha / A;
    }
    return {{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0}};
}

inline Row cookbook_row(const BandSetting& band, double fs) {
    return cookbook_row(band.art, fs, band.f, band.db, band.q);
}

// |H(e^jw)| of one section at frequency f.
inline double magnitude(const Row& row, double fs, double f) {
    const std::complex<double> z1 = std::polar(1.0, -6.283185307179586 * f / fs);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = row.c[0] + row.c[1] * z1 + row.c[2] * z2;
    const std::complex<double> den = 1.0 + row.c[3] * z1 + row.c[4] * z2;
    return std::abs(num / den);
}

// The plug-in filters with subnormals flushed to zero and read as zero: FTZ | DAZ in MXCSR on
// x86-64, FZ in FPCR on aarch64.
class FlushSubnormals {
public:
#if defined(__x86_64__) || defined(_M_X64)
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushSubnormals() { _mm_setcsr(saved_); }
#elif defined(__aarch64__)
    FlushSubnormals() {
        __asm__ volatile("mrs %0, fpcr" : "=r"(saved_));
        __asm__ volatile("msr fpcr, %0" : : "r"(saved_ | (uint64_t{1} << 24)) : "memory");
    }
    ~FlushSubnormals() { __asm__ volatile("msr fpcr, %0" : : "r"(saved_) : "memory"); }
#else
#error "the reference equalizer knows the flush-to-zero mode of x86-64 and aarch64 only"
#endif
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

private:
#if defined(__x86_64__) || defined(_M_X64)
    unsigned saved_;
#else
    uint64_t saved_;
#endif
};

// The plain loop over frames a ... end-1: channel 0 then channel 1, per sample every switched-on
// band in order, its coefficients and state read from and written back to memory. The cascade
// kernels are compared with it too.
inline void plain_cascade(const double (*koeff)[5], double (*zustand)[2][2], const bool* ein,
                          double g, const float* const in[2], float* const out[2], uint32_t a,
                          uint32_t end) {
    for (int ch = 0; ch < 2; ++ch) {
        for (uint32_t j = a; j < end; ++j) {
            double v = in[ch][j];
            for (int k = 0; k < 8; ++k) {
                if (!ein[k]) continue;
                const double* c = koeff[k];
                double* s = zustand[k][ch];
                const double y = c[0] * v + s[0];
                s[0] = (c[1] * v - c[3] * y) + s[1];
                s[1] = c[2] * v - c[4] * y;
                v = y;
            }
            out[ch][j] = static_cast<float>(v * g);
            // Coefficients and state go through memory on every sample, as the algorithm is
            // written: the compiler may not turn the benchmark's yardstick into a register kernel.
            asm volatile("" : : : "memory");
        }
    }
}

inline double clamp_to(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

class Equalizer {
public:
    Equalizer() {
        for (int k = 0; k < 8; ++k) {
            bands[k].f = test::kStandardFrequency[k];
            koeff[k][0] = 1;
        }
    }

    void activate(double rate) {
        fs = rate;
        clear_state();
        redesign = true;
    }
    void reset() { clear_state(); }

    // One parameter value event; anything else changes nothing.
    void apply(const clap_event_header_t* header) {
        if (!header || header->space_id != CLAP_CORE_EVENT_SPACE_ID ||
            header->type != CLAP_EVENT_PARAM_VALUE)
            return;
        const auto* e = reinterpret_cast<const clap_event_param_value_t*>(header);
        const double v = e->value;
        const clap_id id = e->param_id;
        if (id == host::kOutputGainId) {
            aus = clamp_to(v, -24, 12);
            return;
        }
        if (id == host::kLoadSwitchId) {
            if (v >= 0.5 && laden < 0.5) ++import_requests;
            laden = v;
            return;
        }
        const std::optional<host::BandParam> p = host::band_param_of(id);
        if (!p) return;
        BandSetting& band = bands[p->band];
        switch (p->kind) {
        case host::ParamKind::kType:
            band.art = static_cast<int32_t>(std::clamp(std::lround(v), 0L, 5L));
            break;
        case host::ParamKind::kFrequency: band.f = clamp_to(v, 20, 20000); break;
        case host::ParamKind::kGain: band.db = clamp_to(v, -24, 24); break;
        case host::ParamKind::kQ: band.q = clamp_to(v, 0.1, 30); break;
        case host::ParamKind::kOn: band.ein = v >= 0.5; break;
        }
        redesign = true;
    }

    void flush(const clap_input_events_t* events) {
        if (!events) return;
        for (uint32_t i = 0; i < events->size(events); ++i) apply(events->get(events, i));
    }

    // One block: sub-blocks cut at event times, events consumed in list order.
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const clap_input_events_t* events) {
        const uint32_t n = events ? events->size(events) : 0;
        uint32_t i = 0;
        uint32_t a = 0;
        while (a < frames) {
            for (; i < n; ++i) {
                const clap_event_header_t* e = events->get(events, i);
                if (e->time > a) break;
                apply(e);
            }
            const uint32_t end = i < n ? std::min(events->get(events, i)->time, frames) : frames;
            if (redesign) {
                for (int k = 0; k < 8; ++k) {
                    const Row row = cookbook_row(bands[k], fs);
                    std::copy(row.c, row.c + 5, koeff[k]);
                }
                redesign = false;
            }
            const double g = std::pow(10.0, aus / 20.0);
            bool ein[8];
            for (int k = 0; k < 8; ++k) ein[k] = bands[k].ein;
            {
                FlushSubnormals mode;
                plain_cascade(koeff, zustand, ein, g, in, out, a, end);
            }
            for (auto& band : zustand)
                for (auto& s : band)
                    if (!std::isfinite(s[0]) || !std::isfinite(s[1])) s[0] = s[1] = 0;
            a = end;
        }
        for (; i < n; ++i) apply(events->get(events, i));
    }

    // The saved state text, numbers in "%.6g" form.
    std::string state_text() const {
        return test::state_text(bands, aus, static_cast<int32_t>(fs));
    }

    // The value a host reads for parameter `id`.
    double param_value(clap_id id) const {
        if (id == host::kOutputGainId) return aus;
        if (id == host::kLoadSwitchId) return laden;
        const std::optional<host::BandParam> p = host::band_param_of(id);
        if (!p) return std::nan("");
        const BandSetting& b = bands[p->band];
        switch (p->kind) {
        case host::ParamKind::kType: return b.art;
        case host::ParamKind::kFrequency: return b.f;
        case host::ParamKind::kGain: return b.db;
        case host::ParamKind::kQ: return b.q;
        case host::ParamKind::kOn: return b.ein ? 1 : 0;
        }
        return std::nan("");
    }

    double fs = 48000;
    test::Bands bands;
    double aus = 0;
    double laden = 0;
    int import_requests = 0;
    double koeff[8][5] = {};
    double zustand[8][2][2] = {};
    bool redesign = true;

private:
    void clear_state() {
        for (auto& band : zustand)
            for (auto& s : band) s[0] = s[1] = 0;
    }
};

}  // namespace orvelkam::reference
