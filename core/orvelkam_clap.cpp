// ORVELKAM: an eight-band parametric equalizer as a CLAP plug-in.
//
// The whole core lives in this one file, in the order a host meets it: constants and
// tables, the band and instance records, filter design, block processing, parameter
// events, numbers in texts, the parameter catalogue and value texts, the equalization text
// reader, state, file import, lifecycle callbacks, extension tables, the factory, unloading
// and the entry functions.
// Only the three entry functions have external linkage; clap_entry itself is in
// orvelkam_entry.cpp.

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/host.h"
#include "clap/plugin.h"
#include "clap/process.h"
#include "clap/stream.h"
#if __has_include("clap/factory/plugin-factory.h")
#include "clap/factory/plugin-factory.h"
#else
#include "clap/plugin-factory.h"
#endif
#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#if __has_include("clap/ext/tail.h")
#include "clap/ext/tail.h"
#else
// Headers of CLAP 1.1 lack the tail extension; its record is one function.
extern "C" {
typedef struct clap_plugin_tail {
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;
}
static constexpr char CLAP_EXT_TAIL[] = "clap.tail";
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <wchar.h>
#else
#include <dlfcn.h>
#endif

#include "gleitkomma.h"
#include "kaskade.h"

namespace {

// ---------------------------------------------------------------------------
// Constants and tables
// ---------------------------------------------------------------------------

// Saved projects and the VST3 class id are derived from this id: it never changes.
constexpr char ORVELKAM_ID[] = "de.tanvik.orvelkam";

constexpr int anzahl_baender = 8;
constexpr int arten_pro_band = 5;
constexpr uint32_t anzahl_parameter = anzahl_baender * arten_pro_band + 2;

// The kinds of a band parameter, in catalogue order: the rows of band_param_tabelle.
enum class Band_groesse : uint32_t { art, frequenz, verstaerkung, guete, ein };

// Band b's parameter of kind k has the id b * ids_pro_band + k: ids of kinds 5 ... 15 name
// no parameter. The output gain and the load switch lie beyond all band ids.
constexpr clap_id ids_pro_band = 16;
constexpr clap_id id_ausgang = 1000;
constexpr clap_id id_laden = 1001;
// In the catalogue the band parameters come band by band, then these two.
constexpr uint32_t index_ausgang = anzahl_baender * arten_pro_band;
constexpr uint32_t index_laden = index_ausgang + 1;
constexpr uint32_t nachhall_samples = 4800;

constexpr double standard_frequenz[anzahl_baender] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

struct Band_param {
    const char* name;
    double min;
    double max;
    uint8_t gestuft;
};

constexpr Band_param band_param_tabelle[arten_pro_band] = {
    {"Art", 0, 5, 1},     {"Frequenz", 20, 20000, 0}, {"Verstärkung", -24, 24, 0},
    {"Güte", 0.1, 30, 0}, {"ein", 0, 1, 1},
};

constexpr const Band_param& band_param(Band_groesse groesse) {
    return band_param_tabelle[static_cast<uint32_t>(groesse)];
}

constexpr double ausgang_min = -24;
constexpr double ausgang_max = 12;

// The filter types 0 ... 5, as the range of "Art" gives them.
constexpr int anzahl_arten = 6;
static_assert(band_param(Band_groesse::art).max == anzahl_arten - 1);

constexpr const char* art_anzeige[anzahl_arten] = {
    "Glocke", "Kuhschwanz tief", "Kuhschwanz hoch", "Hochpass", "Tiefpass", "Kerbe",
};

constexpr const char* art_schluessel[anzahl_arten] = {
    "glocke", "tiefen", "hoehen", "hochpass", "tiefpass", "kerbe",
};

constexpr char strich[] = "\xE2\x80\x93";  // U+2013 EN DASH: the load switch at rest

constexpr double zwei_pi = 6.283185307179586;

// ---------------------------------------------------------------------------
// The band and the instance
// ---------------------------------------------------------------------------

struct Band {
    int32_t art = 0;
    double f = 1000;
    double db = 0;
    double q = 1;
    bool ein = true;
};

// The design inputs of one band's row: its type, frequency, gain and Q, and the rate.
// Not its switch: a band that is off is designed like the others.
struct Entwurf {
    bool gueltig = false;
    int32_t art = 0;
    double f = 0, db = 0, q = 0, fs = 0;
};

// Parameter changes that arrived while the lock was busy. Only the audio thread
// writes them, without the lock; whoever holds the lock next takes them, in the
// order of their last arrival. One slot per parameter keeps it free of allocation.
struct Nachtrag {
    std::atomic<bool> offen{false};
    std::atomic<bool> flanke{false};  // the load switch rose among the kept values
    uint64_t zaehler = 0;             // audio thread only
    std::atomic<uint64_t> stempel[anzahl_parameter] = {};
    std::atomic<double> wert[anzahl_parameter] = {};
};

struct Plug {
    clap_plugin_t plugin{};
    const clap_host_t* wirt = nullptr;
    double abtastrate = 48000;
    std::mutex sperre;
    Band baender_feld[anzahl_baender];
    double aus = 0;
    double laden_zuletzt = 0;
    std::atomic<bool> laden_angefordert{false};
    double koeff[anzahl_baender][5];
    alignas(16) double zustand[anzahl_baender][2][2] = {};
    // Set when the bands, the rate or the switches may no longer match koeff and aktiv: at
    // creation, activation, state load and import. Parameter events mark only what they
    // changed, in geaendert: bit k for band k's type, frequency, gain or Q, bit 8 for a switch.
    bool neu_berechnen = true;
    uint32_t geaendert = 0;

    // Under the lock: a request_callback is owed to the host once the lock is released.
    bool rueckruf_faellig = false;
    kaskade_fn kaskade = nullptr;
    // The same kernel for a block cut at event times in one call; null where there is none.
    kaskade_schnitte_fn kaskade_schnitte = nullptr;
    Nachtrag nachtrag;

    // What koeff_berechnen derived: the inputs each row was designed from, and the bands
    // that are on, in order.
    Entwurf entworfen[anzahl_baender];
    int aktiv[anzahl_baender] = {};
    int anzahl_aktiv = 0;
    // The linear output gain and the aus it was computed from.
    double g = 1;
    double g_aus = std::numeric_limits<double>::quiet_NaN();

    // The plan of one kernel call: frames von ... bis in teile sub-blocks, the gain of the
    // first and, once a second joins, its rows in koeff[0]; the cut to each later one (rows
    // copied where they changed).
    static constexpr int max_schnitte = 32;
    struct Plan {
        int teile = 0;
        int tafeln = 0;
        uint32_t von = 0, bis = 0;
        double g = 1;
        double koeff[max_schnitte + 1][anzahl_baender][5];
        Schnitt schnitt[max_schnitte];
    } plan;

    Plug() {
        for (int i = 0; i < anzahl_baender; ++i) {
            baender_feld[i].f = standard_frequenz[i];
            double* zeile = koeff[i];
            zeile[0] = 1;
            zeile[1] = zeile[2] = zeile[3] = zeile[4] = 0;
        }
    }

    bool datei_laden();
};

Plug& plug_von(const clap_plugin_t* plugin) { return *static_cast<Plug*>(plugin->plugin_data); }

// Settings that pa_value reads without the lock are always written through an
// atomic store; reads under the lock need no atomics since every write holds it.
template <class T>
void setzen(T& feld, T wert) {
    std::atomic_ref<T>(feld).store(wert, std::memory_order_relaxed);
}

template <class T>
T lesen_atomar(T& feld) {
    return std::atomic_ref<T>(feld).load(std::memory_order_relaxed);
}

void band_setzen(Band& ziel, const Band& quelle) {
    setzen(ziel.art, quelle.art);
    setzen(ziel.f, quelle.f);
    setzen(ziel.db, quelle.db);
    setzen(ziel.q, quelle.q);
    setzen(ziel.ein, quelle.ein);
}

double klemmen(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// A band value into its kind's range.
double band_klemmen(Band_groesse groesse, double v) {
    return klemmen(v, band_param(groesse).min, band_param(groesse).max);
}

// lround, then into the range of "Art"; the bounds come first so that huge values cannot
// overflow it.
int32_t art_runden(double v) {
    const Band_param& art = band_param(Band_groesse::art);
    if (v >= art.max) return int32_t(art.max);
    if (v <= art.min) return int32_t(art.min);
    return int32_t(std::lround(v));
}

// Which band and which of its kinds an id names; for kinds 5 ... 15 no parameter.
uint32_t band_von(clap_id id) { return id / ids_pro_band; }
Band_groesse groesse_von(clap_id id) { return Band_groesse(id % ids_pro_band); }

// ---------------------------------------------------------------------------
// Filter design
// ---------------------------------------------------------------------------

void band_entwerfen(const Band& band, double fs, double* zeile) {
    const double fd = std::fmin(0.499 * fs, band.f);
    const double w0 = (fd * zwei_pi) / fs;
    const double s = std::sin(w0);
    const double c = std::cos(w0);
    const double q = band.q;
    const double alpha = s / (q + q);
    const double A = std::pow(10.0, band.db / 40.0);
    double b0, b1, b2, a0, a1, a2;
    switch (band.art) {
    case 1: {  // low shelf
        const double r = 2 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) - (A - 1) * c + r);
        b1 = 2 * A * ((A - 1) - (A + 1) * c);
        b2 = A * ((A + 1) - (A - 1) * c - r);
        a0 = (A + 1) + (A - 1) * c + r;
        a1 = -2 * ((A - 1) + (A + 1) * c);
        a2 = (A + 1) + (A - 1) * c - r;
        break;
    }
    case 2: {  // high shelf
        const double r = 2 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) + (A - 1) * c + r);
        b1 = -2 * A * ((A - 1) + (A + 1) * c);
        b2 = A * ((A + 1) + (A - 1) * c - r);
        a0 = (A + 1) - (A - 1) * c + r;
        a1 = 2 * ((A - 1) - (A + 1) * c);
        a2 = (A + 1) - (A - 1) * c - r;
        break;
    }
    case 3:  // high-pass
        b0 = 0.5 * (1 + c);
        b1 = -(1 + c);
        b2 = 0.5 * (1 + c);
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
        break;
    case 4:  // low-pass
        b0 = 0.5 * (1 - c);
        b1 = 1 - c;
        b2 = 0.5 * (1 - c);
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
        break;
    case 5:  // notch
        b0 = 1;
        b1 = -2 * c;
        b2 = 1;
        a0 = 1 + alpha;
        a1 = -2 * c;
        a2 = 1 - alpha;
        break;
    default:  // bell
        b0 = 1 + alpha * A;
        b1 = -2 * c;
        b2 = 1 - alpha * A;
        a0 = 1 + alpha / A;
        a1 = -2 * c;
        a2 = 1 - alpha / A;
        break;
    }
    zeile[0] = b0 / a0;
    zeile[1] = b1 / a0;
    zeile[2] = b2 / a0;
    zeile[3] = a1 / a0;
    zeile[4] = a2 / a0;
}

bool gleich(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

constexpr uint32_t schalter_geaendert = 1u << anzahl_baender;

// A row depends on its band's type, frequency, gain and Q and on the rate alone, so a band
// whose inputs are bit for bit those of its last design keeps its row: a redesign would give
// the same bits. Switched-off bands are designed too, so their rows are current when they
// return. The list of bands that are on is taken here as well.
// Returns the bands whose rows were designed again.
uint32_t koeff_berechnen(Plug& p) {
    const uint32_t pruefen = p.neu_berechnen ? ~0u : p.geaendert;
    uint32_t neu = 0;
    for (int k = 0; k < anzahl_baender; ++k) {
        if (!(pruefen >> k & 1)) continue;
        const Band& band = p.baender_feld[k];
        Entwurf& e = p.entworfen[k];
        if (e.gueltig && e.art == band.art && gleich(e.f, band.f) && gleich(e.db, band.db) &&
            gleich(e.q, band.q) && gleich(e.fs, p.abtastrate))
            continue;
        band_entwerfen(band, p.abtastrate, p.koeff[k]);
        e = {true, band.art, band.f, band.db, band.q, p.abtastrate};
        neu |= 1u << k;
    }
    if (pruefen & schalter_geaendert) {
        p.anzahl_aktiv = 0;
        for (int k = 0; k < anzahl_baender; ++k)
            if (p.baender_feld[k].ein) p.aktiv[p.anzahl_aktiv++] = k;
    }
    p.neu_berechnen = false;
    p.geaendert = 0;
    return neu;
}

// ---------------------------------------------------------------------------
// Block processing
// ---------------------------------------------------------------------------

void param_anwenden(Plug& p, const clap_event_header_t* ereignis);
void nachtrag_anwenden(Plug& p);
void nachtragen(Plug& p, const clap_input_events_t* ereignisse);

// The channels the host really gave: nothing outside them is read or written.
struct Kanaele {
    const float* eingabe[2] = {};
    float* ausgabe[2] = {};
};

Kanaele kanaele_von(const clap_process_t* process) {
    Kanaele k;
    if (process->audio_inputs && process->audio_inputs_count > 0) {
        const clap_audio_buffer_t& b = process->audio_inputs[0];
        for (uint32_t ch = 0; ch < 2 && b.data32 && ch < b.channel_count; ++ch)
            k.eingabe[ch] = b.data32[ch];
    }
    if (process->audio_outputs && process->audio_outputs_count > 0) {
        const clap_audio_buffer_t& b = process->audio_outputs[0];
        for (uint32_t ch = 0; ch < 2 && b.data32 && ch < b.channel_count; ++ch)
            k.ausgabe[ch] = b.data32[ch];
    }
    return k;
}

float ohne_subnormal(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if ((bits & 0x7f800000u) == 0) bits &= 0x80000000u;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The lock is busy: the input goes out unchanged, but for subnormal samples.
void durchreichen(const Kanaele& k, uint32_t frames) {
    for (int ch = 0; ch < 2; ++ch) {
        float* ausgabe = k.ausgabe[ch];
        const float* eingabe = k.eingabe[ch];
        if (!ausgabe) continue;
        if (!eingabe) {
            std::fill(ausgabe, ausgabe + frames, 0.0f);
            continue;
        }
        for (uint32_t j = 0; j < frames; ++j) ausgabe[j] = ohne_subnormal(eingabe[j]);
    }
}

// The stereo kernels run both channels side by side: only for buffers that do not feed one
// channel's output into the other channel.
bool stereo_getrennt(const Kanaele& k) {
    const bool getrennt = k.ausgabe[0] != k.eingabe[1] && k.ausgabe[1] != k.eingabe[0] &&
                          k.ausgabe[0] != k.ausgabe[1];
    return k.eingabe[0] && k.eingabe[1] && k.ausgabe[0] && k.ausgabe[1] && getrennt;
}

// One NaN or infinity from upstream must not silence the equalizer until the next reset.
[[gnu::always_inline]] inline void zustand_heilen(Plug& p) {
    if (zustand_endlich(p.zustand)) return;
    for (auto& band : p.zustand)
        for (auto& s : band)
            if (!std::isfinite(s[0]) || !std::isfinite(s[1])) s[0] = s[1] = 0;
}

[[gnu::always_inline]] inline void filtern(Plug& p, const Kanaele& k, uint32_t von, uint32_t bis,
                                           double g) {
    const int* aktiv = p.aktiv;
    const int anzahl = p.anzahl_aktiv;
    const uint32_t n = bis - von;
    {
        Ohne_subnormale modus;
        if (stereo_getrennt(k)) {
            p.kaskade(p.koeff, p.zustand, aktiv, anzahl, g, k.eingabe[0] + von, k.eingabe[1] + von,
                      k.ausgabe[0] + von, k.ausgabe[1] + von, n);
        } else {
            for (int ch = 0; ch < 2; ++ch) {
                if (!k.ausgabe[ch]) continue;
                if (k.eingabe[ch])
                    kaskade_kanal(p.koeff, p.zustand, ch, aktiv, anzahl, g, k.eingabe[ch] + von,
                                  k.ausgabe[ch] + von, n);
                else std::fill(k.ausgabe[ch] + von, k.ausgabe[ch] + bis, 0.0f);
            }
        }
    }
    zustand_heilen(p);
}

// The events of one block, read in order: i is the first not yet applied.
struct Ereignisfolge {
    const clap_input_events_t* liste;
    uint32_t anzahl;
    uint32_t i;
    uint32_t frames;
};

// Applies the events at frame a (and any earlier one not yet applied); returns where the
// sub-block from a ends: at the next event's time, or at the end of the block.
uint32_t ereignisse_bis(Plug& p, Ereignisfolge& e, uint32_t a) {
    for (; e.i < e.anzahl; ++e.i) {
        const clap_event_header_t* ereignis = e.liste->get(e.liste, e.i);
        if (!ereignis) continue;
        if (ereignis->time > a) return std::min(ereignis->time, e.frames);
        param_anwenden(p, ereignis);
    }
    return e.frames;
}

// The rows and the gain for the sub-block about to run; returns the bands whose rows were
// designed again.
uint32_t entwerfen(Plug& p) {
    const uint32_t neu = (p.neu_berechnen || p.geaendert) ? koeff_berechnen(p) : 0;
    // pow gives the same bits for the same aus: computed again only when aus changed.
    if (!gleich(p.g_aus, p.aus)) {
        p.g = std::pow(10.0, p.aus / 20.0);
        p.g_aus = p.aus;
    }
    return neu;
}

// The cut kernel takes sub-blocks of at least as many frames as there are bands, and 3.
uint32_t kuerzester_schnitt(const Plug& p) {
    return std::max(3u, static_cast<uint32_t>(p.anzahl_aktiv));
}

// Planning: the sub-block [von, bis), whose events are applied, and as many that follow as one
// call of kaskade_schnitte can run after it (with schneiden), each with its rows and gain.
// Returns the end of the first sub-block left out, whose events are applied already: it
// starts where the plan ends. Designs and gain stay outside the kernel's floating-point mode,
// as between calls.
uint32_t planen(Plug& p, Ereignisfolge& e, uint32_t von, uint32_t bis, bool schneiden) {
    Plug::Plan& plan = p.plan;
    entwerfen(p);
    plan.teile = 1;
    plan.von = von;
    plan.bis = bis;
    plan.g = p.g;
    schneiden = schneiden && p.anzahl_aktiv > 0 && bis - von >= kuerzester_schnitt(p);
    while (plan.bis < e.frames) {
        const uint32_t a = plan.bis;
        const uint32_t ende = ereignisse_bis(p, e, a);
        // A switch may change the list of bands: what was gathered runs with the old one.
        const bool liste_neu = p.neu_berechnen || (p.geaendert & schalter_geaendert);
        if (!schneiden || liste_neu || ende - a < kuerzester_schnitt(p) ||
            plan.teile > Plug::max_schnitte)
            return ende;
        if (plan.teile == 1) {
            // The first sub-block's rows, before the design for the next one.
            std::memcpy(plan.koeff[0], p.koeff, sizeof p.koeff);
            plan.tafeln = 1;
        }
        const uint32_t neu = entwerfen(p);
        if (neu) std::memcpy(plan.koeff[plan.tafeln++], p.koeff, sizeof p.koeff);
        plan.schnitt[plan.teile - 1] = {a - plan.von, neu, plan.koeff[plan.tafeln - 1], p.g};
        plan.bis = ende;
        ++plan.teile;
    }
    return e.frames;
}

// Running the plan: one sub-block is an ordinary call on the rows in koeff; more go to
// kaskade_schnitte in one call, which does at each cut what a call per sub-block would do
// between them and mends the state there, and this at the end.
void plan_filtern(Plug& p, const Kanaele& k) {
    const Plug::Plan& plan = p.plan;
    const uint32_t von = plan.von;
    if (plan.teile == 1) {
        filtern(p, k, von, plan.bis, plan.g);
        return;
    }
    {
        Ohne_subnormale modus;
        p.kaskade_schnitte(plan.koeff[0], p.zustand, p.aktiv, p.anzahl_aktiv, plan.g,
                           k.eingabe[0] + von, k.eingabe[1] + von, k.ausgabe[0] + von,
                           k.ausgabe[1] + von, plan.bis - von, plan.schnitt, plan.teile - 1);
    }
    zustand_heilen(p);
}

// [audio-thread & active & processing]
clap_process_status pl_process(const clap_plugin_t* plugin, const clap_process_t* process) {
    if (!plugin || !process) return CLAP_PROCESS_ERROR;
    Plug& p = plug_von(plugin);
    const Kanaele kanaele = kanaele_von(process);
    const uint32_t frames = process->frames_count;
    const clap_input_events_t* ereignisse = process->in_events;

    std::unique_lock<std::mutex> lock(p.sperre, std::try_to_lock);
    if (!lock.owns_lock()) {
        nachtragen(p, ereignisse);
        durchreichen(kanaele, frames);
        return CLAP_PROCESS_CONTINUE;
    }
    nachtrag_anwenden(p);

    Ereignisfolge e{ereignisse, ereignisse ? ereignisse->size(ereignisse) : 0, 0, frames};
    // Only a block cut at event times needs the cut kernel.
    const bool schneiden = e.anzahl > 0 && p.kaskade_schnitte && stereo_getrennt(kanaele);
    uint32_t von = 0;
    uint32_t bis = frames > 0 ? ereignisse_bis(p, e, 0) : 0;
    while (von < frames) {
        const uint32_t naechstes_bis = planen(p, e, von, bis, schneiden);
        plan_filtern(p, kanaele);
        von = p.plan.bis;
        bis = naechstes_bis;
    }
    for (; e.i < e.anzahl; ++e.i) param_anwenden(p, ereignisse->get(ereignisse, e.i));

    const bool rufen = std::exchange(p.rueckruf_faellig, false);
    lock.unlock();
    if (rufen && p.wirt && p.wirt->request_callback) p.wirt->request_callback(p.wirt);
    return CLAP_PROCESS_CONTINUE;
}

// ---------------------------------------------------------------------------
// Parameter events
// ---------------------------------------------------------------------------

// The catalogue index of a parameter id, or -1 when the id names none.
int param_index(clap_id id) {
    if (id == id_ausgang) return int(index_ausgang);
    if (id == id_laden) return int(index_laden);
    if (id >= anzahl_baender * ids_pro_band || id % ids_pro_band >= arten_pro_band) return -1;
    return int(band_von(id) * arten_pro_band + id % ids_pro_band);
}

clap_id param_id(uint32_t index) {
    if (index == index_ausgang) return id_ausgang;
    if (index == index_laden) return id_laden;
    return (index / arten_pro_band) * ids_pro_band + index % arten_pro_band;
}

void import_anfordern(Plug& p) {
    p.laden_angefordert.store(true, std::memory_order_seq_cst);
    p.rueckruf_faellig = true;
}

// A band value that differs in any bit from the stored one marks what it feeds for the next
// sub-block; the same value again changes nothing and costs no design.
template <class T>
void band_aendern(Plug& p, T& feld, T wert, uint32_t was) {
    if (std::memcmp(&feld, &wert, sizeof wert) == 0) return;
    setzen(feld, wert);
    p.geaendert |= was;
}

// The caller holds sperre.
void wert_anwenden(Plug& p, clap_id id, double v) {
    if (std::isnan(v)) return;
    if (id == id_ausgang) {
        setzen(p.aus, klemmen(v, ausgang_min, ausgang_max));
        return;
    }
    if (id == id_laden) {
        if (v >= 0.5 && p.laden_zuletzt < 0.5) import_anfordern(p);
        setzen(p.laden_zuletzt, v);
        return;
    }
    if (param_index(id) < 0) return;
    Band& band = p.baender_feld[band_von(id)];
    const uint32_t entwurf = 1u << band_von(id);
    switch (const Band_groesse groesse = groesse_von(id)) {
        using enum Band_groesse;
    case art: band_aendern(p, band.art, art_runden(v), entwurf); break;
    case frequenz: band_aendern(p, band.f, band_klemmen(groesse, v), entwurf); break;
    case verstaerkung: band_aendern(p, band.db, band_klemmen(groesse, v), entwurf); break;
    case guete: band_aendern(p, band.q, band_klemmen(groesse, v), entwurf); break;
    case ein: band_aendern(p, band.ein, v >= 0.5, schalter_geaendert); break;
    }
}

bool ist_param_wert(const clap_event_header_t* e) {
    return e && e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_PARAM_VALUE &&
           e->size >= sizeof(clap_event_param_value_t);
}

void param_anwenden(Plug& p, const clap_event_header_t* ereignis) {
    if (!ist_param_wert(ereignis)) return;
    const auto* e = reinterpret_cast<const clap_event_param_value_t*>(ereignis);
    wert_anwenden(p, e->param_id, e->value);
}

// Audio thread, lock busy: keep the block's changes for whoever gets the lock next.
void nachtragen(Plug& p, const clap_input_events_t* ereignisse) {
    if (!ereignisse) return;
    Nachtrag& t = p.nachtrag;
    const uint32_t n = ereignisse->size(ereignisse);
    bool neu = false;
    for (uint32_t i = 0; i < n; ++i) {
        const clap_event_header_t* h = ereignisse->get(ereignisse, i);
        if (!ist_param_wert(h)) continue;
        const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
        const int index = param_index(e->param_id);
        if (index < 0 || std::isnan(e->value)) continue;
        if (e->param_id == id_laden) {
            const double vorher = t.stempel[index].load(std::memory_order_acquire)
                                      ? t.wert[index].load(std::memory_order_relaxed)
                                      : lesen_atomar(p.laden_zuletzt);
            if (e->value >= 0.5 && vorher < 0.5) t.flanke.store(true, std::memory_order_release);
        }
        t.wert[index].store(e->value, std::memory_order_relaxed);
        t.stempel[index].store(++t.zaehler, std::memory_order_release);
        neu = true;
    }
    if (neu) t.offen.store(true, std::memory_order_release);
}

// The caller holds sperre.
void nachtrag_anwenden(Plug& p) {
    Nachtrag& t = p.nachtrag;
    if (!t.offen.load(std::memory_order_relaxed) ||
        !t.offen.exchange(false, std::memory_order_acq_rel))
        return;
    struct Eintrag {
        uint64_t stempel;
        int index;
    };
    Eintrag liste[anzahl_parameter];
    int anzahl = 0;
    for (int i = 0; i < int(anzahl_parameter); ++i)
        if (const uint64_t s = t.stempel[i].exchange(0, std::memory_order_acq_rel))
            liste[anzahl++] = {s, i};
    std::sort(liste, liste + anzahl,
              [](const Eintrag& x, const Eintrag& y) { return x.stempel < y.stempel; });
    for (int i = 0; i < anzahl; ++i) {
        const clap_id id = param_id(uint32_t(liste[i].index));
        const double v = t.wert[liste[i].index].load(std::memory_order_relaxed);
        if (id == id_laden && t.flanke.exchange(false, std::memory_order_acq_rel)) {
            import_anfordern(p);
            setzen(p.laden_zuletzt, v);
        } else {
            wert_anwenden(p, id, v);
        }
    }
}

// [active ? audio-thread : main-thread]
void pa_flush(const clap_plugin_t* plugin, const clap_input_events_t* in,
              const clap_output_events_t*) {
    Plug& p = plug_von(plugin);
    bool rufen = false;
    try {
        std::lock_guard<std::mutex> lock(p.sperre);
        nachtrag_anwenden(p);
        if (in)
            for (uint32_t i = 0; i < in->size(in); ++i) param_anwenden(p, in->get(in, i));
        rufen = std::exchange(p.rueckruf_faellig, false);
    } catch (...) {
        return;
    }
    if (rufen && p.wirt && p.wirt->request_callback) p.wirt->request_callback(p.wirt);
}

// ---------------------------------------------------------------------------
// Numbers in texts: the same digits in every locale and on every platform
// ---------------------------------------------------------------------------

// Writes like snprintf: zero-terminated and cut to the buffer's size.
struct Schreiber {
    char* ziel;
    size_t rest;  // room left, the terminating zero included

    Schreiber(char* puffer, size_t groesse) : ziel(puffer), rest(groesse) {
        if (rest) *ziel = 0;
    }

    void text(const char* s, size_t laenge) {
        if (rest == 0) return;
        const size_t n = std::min(laenge, rest - 1);
        std::memcpy(ziel, s, n);
        ziel += n;
        rest -= n;
        *ziel = 0;
    }
    void text(const char* s) { text(s, std::strlen(s)); }

    // printf's "%.Nf" (with "%+.Nf" when plus is set), or "%.6g" for allgemein.
    void zahl(double v, int stellen, bool plus, bool allgemein = false) {
        char puffer[400];
        char* p = puffer;
        if (std::signbit(v)) *p++ = '-';
        else if (plus) *p++ = '+';
        const double betrag = std::fabs(v);
        if (std::isnan(v)) {
            std::memcpy(p, "nan", 3);
            p += 3;
        } else if (std::isinf(v)) {
            std::memcpy(p, "inf", 3);
            p += 3;
        } else {
            const auto fmt = allgemein ? std::chars_format::general : std::chars_format::fixed;
            p = std::to_chars(p, puffer + sizeof puffer, betrag, fmt, stellen).ptr;
        }
        text(puffer, size_t(p - puffer));
    }
};

bool ist_leerraum(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ist_ziffer(char c) { return c >= '0' && c <= '9'; }

// How far strtod could possibly read: the most of a text worth copying for a number.
const char* zahl_grenze(const char* s) {
    while (*s && (std::isalnum(static_cast<unsigned char>(*s)) || *s == '.' || *s == '+' ||
                  *s == '-' || *s == '(' || *s == ')' || *s == '_'))
        ++s;
    return s;
}

// Numbers are read as glibc's strtod reads them in the C locale, on every platform, so
// that a state or an import reads the same on Windows, whose C library reads no hex and
// rounds otherwise. The grammar, the end and the hex rounding are this code's own;
// from_chars only rounds decimal digits that this code has found and written out again
// as plain digits and an exponent in range. Every scan stops at the first character
// that cannot continue the number, so a long text is never searched to its end.

bool ist_hexziffer(char c) { return ist_ziffer(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hexwert(char c) { return ist_ziffer(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Whether s begins with the lower-case ASCII word in either case, as strncasecmp in
// the C locale; stops at the first difference, so never reads past a NUL.
bool beginnt_mit(const char* s, const char* wort) {
    for (; *wort; ++s, ++wort)
        if ((*s | 0x20) != *wort) return false;
    return true;
}

// Exponents are kept to this size: a text that fits in memory has too few digits to
// bring a number with a larger one back into range, so it reads as 0 or infinity either way.
constexpr int64_t exponent_kappe = 100'000'000'000'000'000;

// The exponent at s (at its 'e' or 'p'): the end behind its digits, or s itself when
// no digit follows the optional sign (then the letter is not part of the number).
const char* exponent_lesen(const char* s, int64_t* exponent) {
    const char* z = s + 1;
    const bool minus = *z == '-';
    if (*z == '+' || *z == '-') ++z;
    if (!ist_ziffer(*z)) return s;
    int64_t e = 0;
    for (; ist_ziffer(*z); ++z)
        if (e < exponent_kappe) e = e * 10 + (*z - '0');
    *exponent = minus ? -e : e;
    return z;
}

// The decimal digits [z, ende), with their point at punkt (or none), times 10^exponent.
// At most 800 significant digits are rounded, and a nonzero digit behind them stands
// in for all that follow: no halfway point between two doubles has more than 767.
double dezimal_wert(const char* z, const char* punkt, const char* ende, int64_t exponent) {
    while (z < ende && (*z == '0' || *z == '.')) ++z;
    if (z == ende) return 0;
    // The first significant digit stands for 10^groesse.
    const char* einer = punkt ? punkt : ende;
    const int64_t groesse = (z < einer ? einer - z - 1 : einer - z) + exponent;
    if (groesse > 308) return HUGE_VAL;
    if (groesse < -324) return 0;
    constexpr size_t stellen_max = 800;
    char puffer[stellen_max + 32];
    size_t n = 0;
    for (; z < ende; ++z) {
        if (*z == '.') continue;
        if (n < stellen_max) {
            puffer[n++] = *z;
        } else if (*z != '0') {
            puffer[n++] = '1';
            break;
        }
    }
    const int64_t stellen = int64_t(n);
    puffer[n++] = 'e';
    const char* puffer_ende =
        std::to_chars(puffer + n, puffer + sizeof puffer, groesse + 1 - stellen).ptr;
    double wert = 0;
    if (std::from_chars(puffer, puffer_ende, wert).ec == std::errc::result_out_of_range)
        return groesse > 0 ? HUGE_VAL : 0;
    return wert;
}

// The hex digits [z, ende), with or without a point, times 2^exponent, rounded to
// nearest, ties to even, into the normal or subnormal range.
double hex_wert(const char* z, const char* ende, int64_t exponent) {
    uint64_t mantisse = 0;  // the first 16 significant digits
    int stellen = 0;
    bool rest = false;  // a nonzero digit behind them
    bool nach_punkt = false;
    int64_t e2 = exponent;
    for (; z < ende; ++z) {
        if (*z == '.') {
            nach_punkt = true;
            continue;
        }
        const int d = hexwert(*z);
        if (stellen == 16) {
            rest |= d != 0;
            if (!nach_punkt) e2 += 4;
            continue;
        }
        if (nach_punkt) e2 -= 4;
        if (mantisse == 0 && d == 0) continue;
        mantisse = mantisse << 4 | uint64_t(d);
        ++stellen;
    }
    if (mantisse == 0) return 0;
    const int bits = 64 - std::countl_zero(mantisse);
    const int64_t oben = e2 + bits - 1;  // the value is in [2^oben, 2^(oben + 1))
    if (oben > 1023) return HUGE_VAL;
    if (oben < -1075) return 0;
    const int64_t einheit = std::max<int64_t>(oben - 52, -1074);  // the last bit kept
    const int64_t schieben = einheit - e2;                        // -52 ... 64
    uint64_t m;
    if (schieben <= 0) {
        m = mantisse << -schieben;  // exact: sixteen digits always leave bits to drop
    } else {
        const uint64_t halb = uint64_t(1) << (schieben - 1);
        const uint64_t unten = schieben == 64 ? mantisse : mantisse & (2 * halb - 1);
        m = schieben == 64 ? 0 : mantisse >> schieben;
        if (unten > halb || (unten == halb && (rest || (m & 1)))) ++m;
    }
    // Carries of the rounding run into the exponent field, as they should; past the
    // largest double the field reaches infinity's.
    const uint64_t ieee =
        std::min((uint64_t(einheit + 1074) << 52) + m, uint64_t(0x7ff0000000000000));
    double wert;
    std::memcpy(&wert, &ieee, sizeof wert);
    return wert;
}

// The payload glibc gives "nan(...)": the sequence read whole as one number by strtoull
// with base 0 (decimal, 0 octal, 0x hex), or none when it is no such number.
uint64_t nan_nutzlast(const char* z, const char* ende) {
    int basis = 10;
    if (*z == '0') {
        basis = 8;
        if ((z[1] | 0x20) == 'x') {
            basis = 16;
            z += 2;
            if (z >= ende) return 0;  // strtoull reads "0x" alone as the 0 before the x
        }
    }
    uint64_t wert = 0;
    bool ueberlauf = false;
    for (; z < ende; ++z) {
        const int d = ist_ziffer(*z) ? *z - '0' : *z == '_' ? 99 : (*z | 0x20) - 'a' + 10;
        if (d >= basis) return 0;
        if (wert > (UINT64_MAX - uint64_t(d)) / uint64_t(basis)) ueberlauf = true;
        else wert = wert * uint64_t(basis) + uint64_t(d);
    }
    return ueberlauf ? UINT64_MAX : wert;
}

// A quiet NaN, at s just behind "nan", with glibc's payload if "(n-char-sequence)" follows.
double nan_lesen(const char* s, const char** ende) {
    uint64_t nutzlast = 0;
    *ende = s;
    if (*s == '(') {
        const char* z = s + 1;
        while (ist_ziffer(*z) || ((*z | 0x20) >= 'a' && (*z | 0x20) <= 'z') || *z == '_') ++z;
        if (*z == ')') {
            nutzlast = nan_nutzlast(s + 1, z);
            *ende = z + 1;
        }
    }
    const uint64_t ieee = uint64_t(0x7ff8000000000000) | (nutzlast & uint64_t(0x0007ffffffffffff));
    double wert;
    std::memcpy(&wert, &ieee, sizeof wert);
    return wert;
}

// strtod of the C locale: white space, sign, decimal or hex digits with a point and an
// exponent, "inf", "infinity" and "nan" with its optional payload. *ende is text when
// nothing was read.
double zahl_lesen(const char* text, const char** ende) {
    const char* s = text;
    while (ist_leerraum(*s)) ++s;
    const bool negativ = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    *ende = text;
    double betrag;
    if (s[0] == '0' && (s[1] | 0x20) == 'x') {
        const char* z = s + 2;
        if (!ist_hexziffer(*z) && !(*z == '.' && ist_hexziffer(z[1]))) {
            *ende = s + 1;  // "0x" without digits is the number 0 before the x
            return negativ ? -0.0 : 0.0;
        }
        const char* anfang = z;
        while (ist_hexziffer(*z)) ++z;
        if (*z == '.')
            for (++z; ist_hexziffer(*z);) ++z;
        const char* ziffern_ende = z;
        int64_t exponent = 0;
        if ((*z | 0x20) == 'p') z = exponent_lesen(z, &exponent);
        *ende = z;
        betrag = hex_wert(anfang, ziffern_ende, exponent);
    } else if (ist_ziffer(*s) || (*s == '.' && ist_ziffer(s[1]))) {
        const char* z = s;
        const char* punkt = nullptr;
        while (ist_ziffer(*z)) ++z;
        if (*z == '.')
            for (punkt = z++; ist_ziffer(*z);) ++z;
        const char* ziffern_ende = z;
        int64_t exponent = 0;
        if ((*z | 0x20) == 'e') z = exponent_lesen(z, &exponent);
        *ende = z;
        betrag = dezimal_wert(s, punkt, ziffern_ende, exponent);
    } else if (beginnt_mit(s, "inf")) {
        *ende = s + (beginnt_mit(s + 3, "inity") ? 8 : 3);
        betrag = HUGE_VAL;
    } else if (beginnt_mit(s, "nan")) {
        betrag = nan_lesen(s + 3, ende);
    } else {
        return 0;
    }
    return negativ ? -betrag : betrag;
}

// ---------------------------------------------------------------------------
// Parameter catalogue and value texts
// ---------------------------------------------------------------------------

// [main-thread]
uint32_t pa_count(const clap_plugin_t*) { return anzahl_parameter; }

// [main-thread]
bool pa_info(const clap_plugin_t*, uint32_t index, clap_param_info_t* info) {
    std::memset(info, 0, sizeof *info);
    if (index < index_ausgang) {
        const uint32_t b = index / arten_pro_band;
        const uint32_t k = index % arten_pro_band;
        const Band_param& zeile = band_param_tabelle[k];
        info->id = param_id(index);
        info->flags = CLAP_PARAM_IS_AUTOMATABLE | (zeile.gestuft ? CLAP_PARAM_IS_STEPPED : 0);
        std::snprintf(info->name, sizeof info->name, "Band %d %s", int(b + 1), zeile.name);
        std::snprintf(info->module, sizeof info->module, "Band %d", int(b + 1));
        info->min_value = zeile.min;
        info->max_value = zeile.max;
        const double standard[arten_pro_band] = {0, standard_frequenz[b], 0, 1, 1};
        info->default_value = standard[k];
        return true;
    }
    if (index == index_ausgang || index == index_laden) {
        const bool ausgang = index == index_ausgang;
        info->id = ausgang ? id_ausgang : id_laden;
        info->flags = ausgang ? CLAP_PARAM_IS_AUTOMATABLE : CLAP_PARAM_IS_STEPPED;
        std::snprintf(info->name, sizeof info->name, "%s", ausgang ? "Ausgang" : "Datei laden");
        std::snprintf(info->module, sizeof info->module, "%s", "Summe");
        info->min_value = ausgang ? ausgang_min : 0;
        info->max_value = ausgang ? ausgang_max : 1;
        info->default_value = 0;
        return true;
    }
    return false;
}

// No lock: the main thread never waits for the audio thread.
// [main-thread]
bool pa_value(const clap_plugin_t* plugin, clap_id id, double* out) {
    Plug& p = plug_von(plugin);
    if (id == id_ausgang) {
        *out = lesen_atomar(p.aus);
        return true;
    }
    if (id == id_laden) {
        *out = lesen_atomar(p.laden_zuletzt);
        return true;
    }
    if (param_index(id) < 0) return false;
    Band& band = p.baender_feld[band_von(id)];
    switch (groesse_von(id)) {
        using enum Band_groesse;
    case art: *out = double(lesen_atomar(band.art)); break;
    case frequenz: *out = lesen_atomar(band.f); break;
    case verstaerkung: *out = lesen_atomar(band.db); break;
    case guete: *out = lesen_atomar(band.q); break;
    default: *out = lesen_atomar(band.ein) ? 1.0 : 0.0; break;
    }
    return true;
}

// Ids other than id_ausgang and id_laden are written, and read in pa_t2v, by their kind
// alone, on purpose: an id that names no parameter gets the text of its kind, as the
// conversion asks no more of an id.
// [main-thread]
bool pa_v2t(const clap_plugin_t*, clap_id id, double v, char* puffer, uint32_t groesse) {
    Schreiber s(puffer, groesse);
    if (id == id_ausgang) {
        s.zahl(v, 1, true);
        s.text(" dB");
        return true;
    }
    if (id == id_laden) {
        s.text(v >= 0.5 ? "laden" : strich);
        return true;
    }
    switch (groesse_von(id)) {
        using enum Band_groesse;
    case art:
        // NaN counts as below the range.
        s.text(art_anzeige[std::isnan(v) ? 0 : art_runden(v)]);
        break;
    case frequenz:
        if (v >= 1000) {
            s.zahl(v / 1000, 2, false);
            s.text(" kHz");
        } else {
            s.zahl(v, 0, false);
            s.text(" Hz");
        }
        break;
    case verstaerkung:
        s.zahl(v, 1, true);
        s.text(" dB");
        break;
    case guete:
        s.text("Q ");
        s.zahl(v, 2, false);
        break;
    default: s.text(v >= 0.5 ? "ein" : "aus"); break;
    }
    return true;
}

// A number typed by hand: strtod's grammar, and a comma between digits is taken as
// the decimal separator, as German users write it.
double getippte_zahl(const char* text, const char** ende) {
    double wert = zahl_lesen(text, ende);
    const char* e = *ende;
    if (e == text || *e != ',' || !ist_ziffer(e[1])) return wert;
    const char* s = text;
    while (ist_leerraum(*s)) ++s;
    if (*s == '+' || *s == '-') ++s;
    if (s == e) return wert;
    for (const char* z = s; z < e; ++z)
        if (!ist_ziffer(*z)) return wert;
    try {
        std::string kopie(text, zahl_grenze(e + 1));
        kopie[size_t(e - text)] = '.';
        const char* kopie_ende;
        wert = zahl_lesen(kopie.c_str(), &kopie_ende);
        *ende = text + (kopie_ende - kopie.c_str());
    } catch (...) {}
    return wert;
}

bool wort_lesen(const char* text, const char* ein_wort, const char* aus_wort, double* out) {
    if (std::strcmp(text, ein_wort) == 0) *out = 1;
    else if (std::strcmp(text, aus_wort) == 0) *out = 0;
    else return false;
    return true;
}

// [main-thread]
bool pa_t2v(const clap_plugin_t*, clap_id id, const char* text, double* out) {
    if (!text || !out) return false;
    const char* ende;
    if (id >= id_ausgang) {
        if (id == id_laden && wort_lesen(text, "laden", strich, out)) return true;
        const double wert = getippte_zahl(text, &ende);
        if (ende == text) return false;
        *out = wert;
        return true;
    }
    using enum Band_groesse;
    const Band_groesse k = groesse_von(id);
    if (k == art) {
        for (int i = 0; i < anzahl_arten; ++i)
            if (std::strcmp(text, art_anzeige[i]) == 0) {
                *out = i;
                return true;
            }
    }
    if (k == ein && wort_lesen(text, "ein", "aus", out)) return true;
    // "Q 0.71", as the value text shows it.
    const char* zahl = (k == guete && text[0] == 'Q' && text[1] == ' ') ? text + 2 : text;
    double wert = getippte_zahl(zahl, &ende);
    if (ende == zahl) return false;
    if (k == frequenz && std::strstr(ende, "kHz")) wert *= 1000;
    *out = wert;
    return true;
}

// ---------------------------------------------------------------------------
// Equalization text reader
// ---------------------------------------------------------------------------

// Where the value of "key" starts inside the band object [s, e), or null.
const char* wert(const char* s, const char* e, const char* schluessel) {
    if (!s || s >= e) return nullptr;
    char muster[16];
    const size_t laenge = std::strlen(schluessel);
    if (laenge + 3 > sizeof muster) return nullptr;
    muster[0] = '"';
    std::memcpy(muster + 1, schluessel, laenge);
    muster[laenge + 1] = '"';
    muster[laenge + 2] = 0;
    const char* pos = s;
    for (;;) {
        const char* fund = std::strstr(pos, muster);
        if (!fund || fund >= e) return nullptr;
        const char* z = fund + laenge + 2;
        if (z >= e) return nullptr;
        while (z < e && (*z == '\t' || *z == '\n' || *z == '\r' || *z == ' ')) ++z;
        if (z >= e) return nullptr;
        if (*z != ':') {
            pos = z;  // a string value that equals the key, not the key itself
            continue;
        }
        ++z;
        while (z < e && (*z == ' ' || *z == '\n')) ++z;
        return z;
    }
}

double wert_zahl(const char* s, const char* e, const char* schluessel, bool* gefunden) {
    const char* w = wert(s, e, schluessel);
    *gefunden = w != nullptr;
    if (!w) return 0;
    const char* ende;
    return zahl_lesen(w, &ende);
}

Band band_lesen(const char* s, const char* e) {
    Band band;
    if (const char* w = wert(s, e, "art"); w && *w == '"') {
        for (int code = 1; code < anzahl_arten; ++code) {
            const size_t n = std::strlen(art_schluessel[code]);
            if (std::strncmp(w + 1, art_schluessel[code], n) == 0 && w[1 + n] == '"') {
                band.art = code;
                break;
            }
        }
    }
    bool gefunden;
    double f = wert_zahl(s, e, "f", &gefunden);
    if (gefunden && f != 0) {
        if (!(f >= 1)) f = 1;
        band.f = band_klemmen(Band_groesse::frequenz, f);
    }
    const double db = wert_zahl(s, e, "db", &gefunden);
    if (gefunden && !std::isnan(db)) band.db = band_klemmen(Band_groesse::verstaerkung, db);
    const double q = wert_zahl(s, e, "q", &gefunden);
    if (gefunden && q != 0 && !std::isnan(q)) band.q = band_klemmen(Band_groesse::guete, q);
    if (const char* w = wert(s, e, "ein"); w && std::strncmp(w, "false", 5) == 0) band.ein = false;
    return band;
}

// Reads up to eight bands from an equalization text; false when its structure is refused.
// The markers and braces are found in the whole text; a key search ends at a NUL byte.
bool lesen(const std::string& text, Band* baender, int32_t* anzahl) {
    constexpr auto fehlt = std::string::npos;
    if (text.find("tanvik-entzerrung") == fehlt) return false;
    const size_t liste = text.find("\"baender\"");
    if (liste == fehlt) return false;
    size_t pos = text.find('[', liste);
    if (pos == fehlt) return false;
    ++pos;
    *anzahl = 0;
    while (*anzahl < anzahl_baender) {
        const size_t auf = text.find('{', pos);
        const size_t schluss = text.find(']', pos);
        if (auf == fehlt || schluss < auf) return true;
        const size_t zu = text.find('}', auf);
        if (zu == fehlt) return false;
        baender[(*anzahl)++] = band_lesen(text.c_str() + auf, text.c_str() + zu);
        pos = zu + 1;
    }
    return true;
}

// The bands of an accepted text; those it does not supply are switched off.
void baender_uebernehmen(Plug& p, const Band* gelesen, int32_t anzahl) {
    for (int i = 0; i < anzahl_baender; ++i) {
        Band band;
        if (i < anzahl) {
            band = gelesen[i];
        } else {
            band.f = standard_frequenz[i];
            band.ein = false;
        }
        band_setzen(p.baender_feld[i], band);
    }
    p.neu_berechnen = true;
}

void rescan_anfordern(const clap_host_t* wirt) {
    if (!wirt || !wirt->get_extension) return;
    const auto* params =
        static_cast<const clap_host_params_t*>(wirt->get_extension(wirt, CLAP_EXT_PARAMS));
    if (params && params->rescan) params->rescan(wirt, CLAP_PARAM_RESCAN_VALUES);
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct Einstellungen {
    double abtastrate;
    Band baender[anzahl_baender];
    double aus;
};

void anhaengen_zahl(std::string& text, double v) {
    char puffer[64];
    Schreiber s(puffer, sizeof puffer);
    s.zahl(v, 6, false, true);
    text += puffer;
}

std::string zustand_text(const Einstellungen& e) {
    std::string text = "{\n \"v\": 1,\n \"art\": \"tanvik-entzerrung\",\n \"fs\": ";
    const double rate = klemmen(e.abtastrate, INT32_MIN, INT32_MAX);
    text += std::to_string(int32_t(std::isnan(rate) ? 0 : rate));
    text += ",\n \"baender\": [";
    for (int i = 0; i < anzahl_baender; ++i) {
        const Band& b = e.baender[i];
        text += i ? ",\n  {\"art\": \"" : "\n  {\"art\": \"";
        text += art_schluessel[b.art >= 0 && b.art < anzahl_arten ? b.art : 0];
        text += "\", \"f\": ";
        anhaengen_zahl(text, b.f);
        text += ", \"db\": ";
        anhaengen_zahl(text, b.db);
        text += ", \"q\": ";
        anhaengen_zahl(text, b.q);
        text += ", \"ein\": ";
        text += b.ein ? "true}" : "false}";
    }
    text += "\n ]\n}\n{\"plugin\":\"orvelkam\",\"aus\":";
    anhaengen_zahl(text, e.aus);
    text += "}";
    return text;
}

// [main-thread]
bool st_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    Plug& p = plug_von(plugin);
    try {
        Einstellungen e;
        {
            std::lock_guard<std::mutex> lock(p.sperre);
            e.abtastrate = p.abtastrate;
            std::copy(std::begin(p.baender_feld), std::end(p.baender_feld), e.baender);
            e.aus = p.aus;
        }
        const std::string text = zustand_text(e);
        size_t geschrieben = 0;
        while (geschrieben < text.size()) {
            const int64_t n =
                stream->write(stream, text.data() + geschrieben, text.size() - geschrieben);
            // A stream that claims more than it was offered is broken, not done.
            if (n < 1 || uint64_t(n) > text.size() - geschrieben) return false;
            geschrieben += size_t(n);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// [main-thread]
bool st_load(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    Plug& p = plug_von(plugin);
    try {
        std::string text;
        char puffer[8192];
        for (;;) {
            const int64_t n = stream->read(stream, puffer, sizeof puffer);
            if (n < 0 || n > int64_t(sizeof puffer)) return false;
            if (n == 0) break;
            text.append(puffer, size_t(n));
        }
        Band baender[anzahl_baender];
        int32_t anzahl = 0;
        if (!lesen(text, baender, &anzahl)) return false;
        // An output gain that reads as not-a-number counts as no output gain at all.
        bool aus_gefunden = false;
        double aus = 0;
        if (const size_t a = text.find("\"aus\":"); a != std::string::npos) {
            const char* ende;
            aus = zahl_lesen(text.c_str() + a + 6, &ende);
            aus_gefunden = !std::isnan(aus);
            aus = klemmen(aus, ausgang_min, ausgang_max);
        }
        {
            std::lock_guard<std::mutex> lock(p.sperre);
            baender_uebernehmen(p, baender, anzahl);
            if (aus_gefunden) setzen(p.aus, aus);
        }
        rescan_anfordern(p.wirt);
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Import of the browser equalizer's file
// ---------------------------------------------------------------------------

#if defined(_WIN32)
using Pfad = std::wstring;

// The profile folder may hold letters outside the ANSI code page: wide characters throughout.
Pfad datei() {
    const wchar_t* profil = _wgetenv(L"USERPROFILE");
    return Pfad(profil ? profil : L".") + L"/Documents/Tanvik/entzerrung.json";
}

std::FILE* oeffnen(const Pfad& pfad) { return _wfopen(pfad.c_str(), L"rb"); }
#else
using Pfad = std::string;

// Outside Windows USERPROFILE is normally unset: the home folder comes before ".".
Pfad datei() {
    const char* profil = std::getenv("USERPROFILE");
    if (!profil) profil = std::getenv("HOME");
    return Pfad(profil ? profil : ".") + "/Documents/Tanvik/entzerrung.json";
}

std::FILE* oeffnen(const Pfad& pfad) { return std::fopen(pfad.c_str(), "rb"); }
#endif

// [main-thread]
bool Plug::datei_laden() {
    try {
        std::FILE* datei_handle = oeffnen(datei());
        if (!datei_handle) return false;
        std::string text;
        char puffer[16384];
        try {
            for (;;) {
                const size_t n = std::fread(puffer, 1, sizeof puffer, datei_handle);
                if (n == 0) break;
                text.append(puffer, n);
            }
        } catch (...) {
            std::fclose(datei_handle);
            throw;
        }
        std::fclose(datei_handle);
        Band baender[anzahl_baender];
        int32_t anzahl = 0;
        if (!lesen(text, baender, &anzahl)) return false;
        std::lock_guard<std::mutex> lock(sperre);
        baender_uebernehmen(*this, baender, anzahl);
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

// [main-thread]
bool pl_init(const clap_plugin_t*) { return true; }

// [main-thread & !active]
void pl_destroy(const clap_plugin_t* plugin) {
    if (!plugin || !plugin->plugin_data) return;
    delete static_cast<Plug*>(plugin->plugin_data);
}

// [main-thread & !active]
bool pl_activate(const clap_plugin_t* plugin, double sample_rate, uint32_t, uint32_t) {
    // A rate of NaN, infinity or below 1 Hz would turn every later sample into NaN.
    if (!std::isfinite(sample_rate) || sample_rate < 1) return false;
    Plug& p = plug_von(plugin);
    try {
        std::lock_guard<std::mutex> lock(p.sperre);
        p.abtastrate = sample_rate;
        std::memset(p.zustand, 0, sizeof p.zustand);
        p.neu_berechnen = true;
        return true;
    } catch (...) {
        return false;
    }
}

// [main-thread & active]
void pl_deactivate(const clap_plugin_t*) {}
// [audio-thread & active & !processing]
bool pl_start(const clap_plugin_t*) { return true; }
// [audio-thread & active & processing]
void pl_stop(const clap_plugin_t*) {}

// [audio-thread & active]
void pl_reset(const clap_plugin_t* plugin) {
    Plug& p = plug_von(plugin);
    try {
        std::lock_guard<std::mutex> lock(p.sperre);
        std::memset(p.zustand, 0, sizeof p.zustand);
    } catch (...) {}
}

// [main-thread]
void pl_main(const clap_plugin_t* plugin) {
    Plug& p = plug_von(plugin);
    if (!p.laden_angefordert.exchange(false, std::memory_order_seq_cst)) return;
    if (!p.datei_laden()) return;
    rescan_anfordern(p.wirt);
}

// ---------------------------------------------------------------------------
// Audio ports, latency, tail
// ---------------------------------------------------------------------------

// [main-thread]
uint32_t ap_count(const clap_plugin_t*, bool) { return 1; }

// [main-thread]
bool ap_get(const clap_plugin_t*, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
    if (index != 0) return false;
    info->id = 0;
    std::snprintf(info->name, sizeof info->name, "%s", is_input ? "Eingang" : "Ausgang");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    info->in_place_pair = 0;
    return true;
}

// [main-thread & (being-activated | active)]
uint32_t lat(const clap_plugin_t*) { return 0; }
// [main-thread, audio-thread]
uint32_t tail(const clap_plugin_t*) { return nachhall_samples; }

// ---------------------------------------------------------------------------
// Extension tables
// ---------------------------------------------------------------------------

constexpr clap_plugin_audio_ports_t audio_ports_tabelle = {ap_count, ap_get};
constexpr clap_plugin_params_t params_tabelle = {pa_count, pa_info, pa_value,
                                                 pa_v2t,   pa_t2v,  pa_flush};
constexpr clap_plugin_state_t state_tabelle = {st_save, st_load};
constexpr clap_plugin_latency_t latency_tabelle = {lat};
constexpr clap_plugin_tail_t tail_tabelle = {tail};

// [thread-safe]
const void* pl_ext(const clap_plugin_t*, const char* id) {
    if (!id) return nullptr;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &audio_ports_tabelle;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &params_tabelle;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &state_tabelle;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &latency_tabelle;
    if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return &tail_tabelle;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------

// Not const itself: CLAP 1.1 declares the list as const char**, later versions as const char* const*.
const char* merkmale[] = {"audio-effect", "equalizer", "stereo", nullptr};

const clap_plugin_descriptor_t beschreibung = {
    {1, 2, 6},
    ORVELKAM_ID,
    "ORVELKAM",
    "Tanvik",
    "https://tanvik.de/werkzeug/orvelkam.html",
    "https://tanvik.de/produkte.html",
    "https://tanvik.de/hilfe.html",
    "0.1.0",
    "Parametrischer Entzerrer mit 8 B\xC3\xA4ndern \xE2\x80\x94 dieselben Filter wie ORVELKAM im "
    "Browser, "
    "Entzerrungen \xC3\xBC"
    "bernehmbar",
    merkmale,
};

// [thread-safe]
uint32_t f_count(const clap_plugin_factory_t*) { return 1; }

// [thread-safe]
const clap_plugin_descriptor_t* f_desc(const clap_plugin_factory_t*, uint32_t index) {
    return index == 0 ? &beschreibung : nullptr;
}

// [thread-safe]
const clap_plugin_t* f_create(const clap_plugin_factory_t*, const clap_host_t* host,
                              const char* plugin_id) {
    if (!host || host->clap_version.major == 0) return nullptr;
    if (!plugin_id || std::strcmp(plugin_id, ORVELKAM_ID) != 0) return nullptr;
    Plug* p = new (std::nothrow) Plug;
    if (!p) return nullptr;
    p->wirt = host;
    p->kaskade = kaskade_waehlen();
    p->kaskade_schnitte = kaskade_schnitte_zu(p->kaskade);
    clap_plugin_t& rec = p->plugin;
    rec.desc = &beschreibung;
    rec.plugin_data = p;
    rec.init = pl_init;
    rec.destroy = pl_destroy;
    rec.activate = pl_activate;
    rec.deactivate = pl_deactivate;
    rec.start_processing = pl_start;
    rec.stop_processing = pl_stop;
    rec.reset = pl_reset;
    rec.process = pl_process;
    rec.get_extension = pl_ext;
    rec.on_main_thread = pl_main;
    return &rec;
}

constexpr clap_plugin_factory_t fabrik = {f_count, f_desc, f_create};

}  // namespace

// ---------------------------------------------------------------------------
// Unloading
// ---------------------------------------------------------------------------

// libstdc++ frees its emergency pool for exceptions (72 KiB from malloc) here; no header
// declares it.
namespace __gnu_cxx {
void __freeres();
}

namespace {

// A libstdc++ linked into the module keeps that pool until the process ends, so a host that
// loads and unloads the module would lose it each time: the module's unloading frees it. Only
// its own: a shared libstdc++ (as in sanitizer builds) belongs to the whole process.
bool laufzeit_ist_eigen() {
#if defined(_WIN32)
    return true;  // always linked in, with -static
#else
    Dl_info laufzeit{}, modul{};
    return dladdr(reinterpret_cast<const void*>(&__gnu_cxx::__freeres), &laufzeit) &&
           dladdr(&fabrik, &modul) && laufzeit.dli_fbase == modul.dli_fbase;
#endif
}

struct Entladen {
    ~Entladen() {
        if (laufzeit_ist_eigen()) __gnu_cxx::__freeres();
    }
} entladen;

}  // namespace

// ---------------------------------------------------------------------------
// Entry functions (the record itself is in orvelkam_entry.cpp)
// ---------------------------------------------------------------------------

extern "C" {

// [thread-safe]
bool orvelkam_entry_init(const char*) { return true; }

// [thread-safe]
void orvelkam_entry_deinit(void) {}

// [thread-safe]
const void* orvelkam_entry_get_factory(const char* factory_id) {
    if (factory_id && std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) == 0) return &fabrik;
    return nullptr;
}
}
