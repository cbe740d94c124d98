/*
 * Finds and loads one CLAP module, creates a single plug-in instance from it, and then changes
 * that instance through state loads and parameter events. Session::open runs the whole chain in a
 * fixed order: locate the file, load and initialise the module, check its factory, create and
 * initialise the instance, read the parameter list, load an equalization, apply the single
 * assignments. The later methods rely on the instance and the parameter list stored by the earlier
 * steps. Errors leave as Failure with an exit code, while oddities that the plug-in tolerates only
 * produce warnings. The text helpers at the top let names match despite differences in case,
 * spacing or umlaut spelling.
 */
#include "session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "audio_input.h"
#include "param_ids.h"
#include "value_text.h"

namespace orvelkam::tool {
namespace fs = std::filesystem;
namespace {

// Follows the link that Linux keeps to the running binary. An empty path means the link could not
// be read, and module_candidates then leaves out the two folders that depend on it.
fs::path executable_folder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : self.parent_path();
}

// Strips blanks and tabs only; line breaks stay. Text made up of nothing else gives an empty
// string, which also keeps the substr arithmetic away from npos.
std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Names as a user may type them: any case, umlauts as ae/oe/ue, runs of blanks as one.
std::string loose_name(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // In UTF-8 the umlauts and ß are two bytes, the first being 0xC3, so "Verstärkung" becomes
        // "verstaerkung". The bounds check covers a string that ends after the lead byte. Other
        // letters with this lead byte, such as é, fall through and keep their bytes.
        if (c == 0xC3 && i + 1 < name.size()) {
            const unsigned char d = static_cast<unsigned char>(name[i + 1]);
            const char* replacement = nullptr;
            switch (d) {
            case 0xA4:
            case 0x84: replacement = "ae"; break;
            case 0xB6:
            case 0x96: replacement = "oe"; break;
            case 0xBC:
            case 0x9C: replacement = "ue"; break;
            case 0x9F: replacement = "ss"; break;
            }
            if (replacement) {
                out += replacement;
                ++i;
                continue;
            }
        }
        if (c == ' ' || c == '\t') {
            // An empty result swallows leading blanks, and a blank already at the end swallows the
            // rest of a run. The loop after this one removes the single blank that may remain at
            // the end.
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        // Only ASCII goes through tolower, so bytes of multi-byte characters pass unchanged
        // whatever the locale.
        out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Umlauts typed as a letter and a combining diaeresis (NFD, as some systems hand over
// file names and pasted text) become the single characters of the plug-in's names (NFC).
std::string composed(const std::string& text) {
    static const struct {
        char base;
        const char* precomposed;
    } kUmlauts[] = {{'a', "\u00e4"}, {'o', "\u00f6"}, {'u', "\u00fc"},
                    {'A', "\u00c4"}, {'O', "\u00d6"}, {'U', "\u00dc"}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The mark U+0308 takes two bytes after its base letter, so i + 2 must still be a valid
        // index. With a base outside the table, letter and mark are copied as they are.
        if (i + 2 < text.size() && text.compare(i + 1, 2, "\xcc\x88") == 0) {
            const auto* u = std::find_if(std::begin(kUmlauts), std::end(kUmlauts),
                                         [&](const auto& k) { return k.base == text[i]; });
            if (u != std::end(kUmlauts)) {
                out += u->precomposed;
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Levenshtein distance in a single row, counted in bytes: "gian" against "gain" gives 2. An empty
// a returns the length of b, and an empty b the length of a.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Before it is overwritten, row[j] still belongs to the previous letter of a. It is
            // saved here because the next column needs it as its diagonal.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

// Returns paths in order of preference without checking that they exist; Session::open takes the
// first that is a regular file.
std::vector<std::string> module_candidates() {
    std::vector<std::string> candidates;
    // A path the user named is the only one: falling back to another build would hide a typo.
    if (const char* env = std::getenv("ORVELKAM_CLAP"); env && *env) return {env};
    const fs::path here = executable_folder();
    if (!here.empty()) {
        candidates.push_back((here / ORVELKAM_MODULE_BESIDE).string());
        // Resolves the ".." by text alone, so a binary in /opt/x/bin yields a path under
        // /opt/x/lib/clap.
        candidates.push_back(
            (here / ".." / "lib" / "clap" / ORVELKAM_MODULE_BESIDE).lexically_normal().string());
    }
    // The folders where CLAP hosts on Linux look.
    if (const char* home = std::getenv("HOME"); home && *home)
        candidates.push_back((fs::path(home) / ".clap" / ORVELKAM_MODULE_BESIDE).string());
    candidates.push_back(std::string("/usr/lib/clap/") + ORVELKAM_MODULE_BESIDE);
    return candidates;
}

namespace {

// ORVELKAM's descriptor in the factory of the module at `path`; a module without it is another
// plug-in, refused (exit 8) with what it holds.
const clap_plugin_descriptor_t* orvelkam_descriptor(const clap_plugin_factory_t& factory,
                                                    const std::string& path) {
    // Collects the ids passed over, so that the refusal can show what the module offers instead.
    std::string held;
    const uint32_t count = factory.get_plugin_count(&factory);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_plugin_descriptor_t* d = factory.get_plugin_descriptor(&factory, i);
        if (!d || !d->id) continue;
        if (std::strcmp(d->id, kOrvelkamId) == 0) return d;
        held += std::string(held.empty() ? "" : ", ") + "\"" + d->id + "\"" +
                (d->name && *d->name ? std::string(" (") + d->name + ")" : std::string());
    }
    throw Failure(kExitPluginFailed, path + " is not ORVELKAM: its factory holds " +
                                         (held.empty() ? std::string("no plug-in") : held) +
                                         ", not \"" + kOrvelkamId + "\"");
}

}  // namespace

std::unique_ptr<Session> Session::open(const Arguments& args) {
    std::unique_ptr<Session> session(new Session);
    // A path given as an option wins over the environment variable and the standard folders, since
    // the candidates are consulted only when it is empty.
    std::string path = args.value("plugin");
    if (path.empty()) {
        const auto candidates = module_candidates();
        for (const auto& candidate : candidates) {
            std::error_code ec;
            // The error_code overload makes a folder that cannot be examined count as "not there",
            // so the search moves on instead of ending in an exception.
            if (fs::is_regular_file(candidate, ec)) {
                path = candidate;
                break;
            }
        }
        if (path.empty()) {
            std::string tried;
            for (const auto& c : candidates) tried += "\n  " + c;
            throw Failure(kExitPluginFailed,
                          std::string("cannot find ") + ORVELKAM_MODULE_BESIDE +
                              "; looked in:" + tried +
                              "\nbuild it, or name it with --plugin PATH or ORVELKAM_CLAP=PATH");
        }
    } else {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            throw Failure(kExitPluginFailed, "no plug-in file at " + path);
    }

    // Loaded once: the factory must hold ORVELKAM before an instance is made.
    std::string error;
    // The module and the instance are stored in the session from the start, so a throw in any
    // later step releases them together with the session.
    host::LoadedPlugin& loaded = session->loaded_.emplace();
    loaded.module = host::ClapModule::load(path, error);
    if (!loaded.module) throw Failure(kExitPluginFailed, "cannot load " + path + ": " + error);
    // CLAP requires the entry's init to succeed before a factory may be requested, so this has to
    // stay ahead of plugin_factory().
    if (!loaded.module->init())
        throw Failure(kExitPluginFailed, "clap_entry.init failed for " + path);
    const clap_plugin_factory_t* factory = loaded.module->plugin_factory();
    if (!factory) throw Failure(kExitPluginFailed, path + " has no CLAP plug-in factory");
    session->descriptor_ = orvelkam_descriptor(*factory, path);
    loaded.plugin = host::ClapPlugin::create(*factory, session->host_, kOrvelkamId);
    // Creating an instance is not enough: CLAP demands a successful init on it before its
    // parameters or state are used, as happens right below.
    if (!loaded.plugin || !loaded.plugin->init())
        throw Failure(kExitPluginFailed, "cannot load " + path + ": ORVELKAM would not start");
    session->module_path_ = path;
    // set() looks names up in this list, so it must be filled before the assignments are applied.
    session->params_ = session->plugin().param_infos();
    if (session->params_.empty())
        throw Failure(kExitPluginFailed, path + " offers no parameters; is it ORVELKAM?");

    // The equalization goes first so that single assignments adjust what it loaded. In the reverse
    // order the state load could overwrite them.
    if (args.has("eq")) session->load_equalization(args.value("eq"));
    for (const auto& assignment : args.all("set")) session->set(assignment);
    return session;
}

std::string read_equalization_file(const std::string& path) {
    std::error_code ec;
    const bool from_stdin = path == "-";
    if (from_stdin) take_standard_input("--eq");
    // The deleter does nothing for standard input, which this function did not open. The unary
    // plus turns the lambda into a plain function pointer, giving both branches of the conditional
    // a common type.
    std::unique_ptr<FILE, int (*)(FILE*)> file(from_stdin ? stdin : std::fopen(path.c_str(), "rb"),
                                               from_stdin ? +[](FILE*) { return 0; } : std::fclose);
    // Saved right after fopen, before another library call can change errno.
    const int open_error = errno;
    if (!file)
        throw Failure(kExitInputUnreadable,
                      "cannot read the equalization " + path + ": " + std::strerror(open_error));
    // On Linux, opening a folder for reading succeeds and only the read fails, hence this separate
    // check with a plainer message.
    if (!from_stdin && fs::is_directory(path, ec))
        throw Failure(kExitInputUnreadable,
                      "cannot read the equalization " + path + ": it is a folder");
    // Real equalizations and states are a few kilobytes; reading stops one byte past the
    // limit, so that /dev/zero or an audio file given by mistake costs no memory.
    constexpr size_t kLimit = size_t{16} << 20;
    std::string text;
    char buffer[65536];
    while (text.size() <= kLimit) {
        // Each request is capped by what is left up to the limit plus one. With exactly 16777216
        // bytes held, one more byte is requested; getting it proves that the input is too large,
        // and the loop ends.
        const size_t n =
            std::fread(buffer, 1, std::min(sizeof buffer, kLimit + 1 - text.size()), file.get());
        if (n == 0) break;
        text.append(buffer, n);
    }
    // fread returns 0 both at the end and on an error; only this check tells a complete text from
    // a broken read.
    if (std::ferror(file.get()))
        throw Failure(kExitInputUnreadable, "read error in " +
                                                std::string(from_stdin ? "standard input" : path) +
                                                ": " + std::strerror(errno));
    if (text.size() > kLimit)
        throw Failure(kExitEqualizationRefused,
                      path +
                          " is larger than 16 MiB; an equalization or saved state is a few "
                          "kilobytes (is it the right file?)");
    return text;
}

BandList scan_band_list(const std::string& text) {
    // The plug-in's reading, step by step: the list after "baender", one band per {…}, at
    // most eight, ended by a "]" before the next "{".
    BandList list;
    // Works on character positions, not on parsed JSON: "baender":[{…},{…}] gives two bands and
    // closed. Without the key, npos is passed on and the scan is skipped.
    const size_t key = text.find("\"baender\"");
    size_t at = key == std::string::npos ? key : text.find('[', key);
    if (at != std::string::npos) {
        ++at;
        while (list.bands < host::kBandCount) {
            const size_t open = text.find('{', at), close = text.find(']', at);
            // npos is the largest size_t, so a missing "]" does not compare as lying before the
            // "{". If no further "{" follows, the list counts as closed as soon as some "]" comes
            // after the last band.
            if (open == std::string::npos || close < open) {
                list.closed = close != std::string::npos;
                break;
            }
            const size_t end = text.find('}', open);
            // A band cut off before its "}" is not counted, and closed keeps its initial value.
            if (end == std::string::npos) break;
            ++list.bands;
            at = end + 1;
        }
        // After the eighth band the loop ends through its condition without having looked for the
        // "]", so that is made up for here. Further bands are ignored.
        if (list.bands == host::kBandCount) list.closed = text.find(']', at) != std::string::npos;
    }
    // The browser equalizer names its equalizations: "name": "…" before the list.
    const size_t name = text.find("\"name\"");
    // A "name" after the list's key is disregarded, since it could belong to something inside the
    // list.
    if (name != std::string::npos && (key == std::string::npos || name < key)) {
        // The 6 is the length of "name" with its quotes. In "name": "Bass" the colon is found at
        // name + 6 and the opening quote at name + 8.
        const size_t colon = text.find_first_not_of(" \t\r\n", name + 6);
        const size_t quote = colon == std::string::npos || text[colon] != ':'
                                 ? std::string::npos
                                 : text.find_first_not_of(" \t\r\n", colon + 1);
        if (quote != std::string::npos && text[quote] == '"') {
            const size_t end = json_string_end(text, quote);
            // The distance includes the opening quote, so at most 199 bytes of content are
            // accepted. A longer or unterminated name is left out, and the summary then uses the
            // file name alone.
            if (end != std::string::npos && end - quote <= 200)
                list.name = display_json_string(text.substr(quote + 1, end - quote - 1));
        }
    }
    return list;
}

void Session::load_equalization(const std::string& given) {
    const std::string text = read_equalization_file(given);
    const std::string path = given == "-" ? "standard input" : given;
    // The same road as a DAW restoring a project: the plug-in's own state load.
    if (!plugin().load_state(text))
        throw Failure(kExitEqualizationRefused, "ORVELKAM refused the equalization in " + path +
                                                    ": " + equalization_refusal_reason(text));
    // Set only after the plug-in has accepted the text. equalization_summary treats an empty path
    // as "nothing loaded".
    equalization_path_ = path;
    // This scan serves only the messages and the summary; what the bands do was already settled by
    // the state load.
    const BandList list = scan_band_list(text);
    equalization_bands_ = list.bands;
    equalization_name_ = list.name;
    // The plug-in takes these as the format allows, with bands switched off; a user who
    // gave a damaged file should hear of it.
    const std::string read = list.bands == 0   ? "no band and switched all eight off"
                             : list.bands == 1 ? "1 band and switched the others off"
                             : list.bands < host::kBandCount
                                 ? std::to_string(list.bands) + " bands and switched the others off"
                                 : "8 bands";
    if (!list.closed)
        warn(path + ": the band list has no closing \"]\" (is the file cut off?); ORVELKAM read " +
             read);
    else if (list.bands == 0) warn(path + " holds no band; ORVELKAM switched all eight bands off");
}

// Gives for example "Bass" (room.json, 3 bands), or room.json, 3 bands when no name was found, and
// an empty string when no equalization was loaded.
std::string Session::equalization_summary() const {
    if (equalization_path_.empty()) return {};
    const std::string file = fs::path(equalization_path_).filename().string();
    const std::string bands =
        format("%d band%s", equalization_bands_, equalization_bands_ == 1 ? "" : "s");
    if (equalization_name_.empty()) return file + ", " + bands;
    return "\"" + equalization_name_ + "\" (" + file + ", " + bands + ")";
}

void Session::flush(clap_id id, double value) {
    // Counted before the event is sent, so that a request raised during the flush shows up as a
    // difference.
    const int requests = host_.request_callback_count();
    plugin().flush(host::EventList{{0, id, value}});
    // "Datei laden" asks for the main thread; we are that thread, so answer at once.
    if (host_.request_callback_count() == requests) return;
    // Taken between the flush and the main-thread call, so only rescans raised by that call count
    // towards the import report.
    const size_t rescans = host_.rescan_calls().size();
    plugin().on_main_thread();
    if (id == host::kLoadSwitchId)
        report_import(host_.rescan_calls().size() > rescans,
                      std::ranges::count_if(band_settings(plugin()), &BandSetting::on));
}

// The value a person means by `text` for `param`. Throws Failure (exit 7).
double Session::value_from_text(const host::ParamInfo& param, const std::string& text) {
    // A number is tried first, then a word. If read_number gives a reason in why, the words are
    // skipped and that reason ends up in the message.
    const ValueKind kind = value_kind(param.id);
    std::string why;
    if (auto number = read_number(kind, text, why)) {
        // Where words are accepted, numbers stand for steps and must be whole: 2 passes, while 2.5
        // drops to the failure below.
        if (!takes_words(kind) || *number == std::floor(*number)) return *number;
    } else if (why.empty() && takes_words(kind)) {
        // A word in any case, or a key of the equalization file, becomes the plug-in's own
        // spelling, which goes through its text reading as a host's would.
        const std::string wanted = loose_name(text);
        // -1 marks "not found", so codes and steps are expected to be zero or more. Keys of the
        // file apply to the type parameter only; for other kinds the result is discarded on the
        // next line.
        double step = type_code_of_key(wanted);
        if (kind != ValueKind::kType) step = -1;
        // Compares the plug-in's own display text of each whole step with the input and stops at
        // the first match. If a key has already matched, the loop does not run.
        for (double v = param.min_value; step < 0 && v <= param.max_value; v += 1)
            if (auto t = plugin().value_to_text(param.id, v); t && loose_name(*t) == wanted)
                step = v;
        if (step >= 0) {
            const std::string own = plugin().value_to_text(param.id, step).value_or("");
            if (auto read = plugin().text_to_value(param.id, own)) return *read;
            return step;  // the switches' words are display texts only
        }
    }
    throw Failure(kExitUnreadableValue,
                  "cannot read \"" + text + "\" as a value of \"" + param.name + "\"; " +
                      (why.empty() ? "it takes " + accepted_forms(kind) : why));
}

void Session::set(const std::string& assignment) {
    // The first "=" separates the two halves, so the value may contain further ones but the name
    // cannot.
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos)
        throw Failure(
            kExitUsage,
            "--set needs NAME=TEXT, for example --set \"Band 3 Verstärkung=+6 dB\"; got \"" +
                assignment + "\"");
    // Composing the umlauts here lets a decomposed "ä" match the plug-in's spelling in the exact
    // comparison.
    const std::string name = composed(trim(assignment.substr(0, eq)));
    const std::string text = composed(trim(assignment.substr(eq + 1)));

    const host::ParamInfo* param = nullptr;
    // An exact match is sought first, so the loose comparison cannot override a correctly spelled
    // name when two names differ only in case or spacing.
    for (const auto& p : params_)
        if (p.name == name) param = &p;
    if (!param) {
        const std::string wanted = loose_name(name);
        for (const auto& p : params_)
            if (loose_name(p.name) == wanted) param = &p;
    }
    if (!param) {
        const host::ParamInfo* nearest = nullptr;
        // The comparison below is strict, so distances up to 3 lead to a suggestion, and the first
        // of several equally close names is kept.
        size_t best = 4;  // only close misspellings are worth suggesting
        for (const auto& p : params_) {
            // Both sides are loosened, so case and umlaut spelling do not use up the small
            // distance allowed.
            const size_t d = edit_distance(loose_name(name), loose_name(p.name));
            if (d < best) {
                best = d;
                nearest = &p;
            }
        }
        std::string message = "ORVELKAM has no parameter \"" + name + "\"";
        if (nearest) message += "; did you mean \"" + nearest->name + "\"?";
        message += "\n(`orvelkam info` lists every parameter name)";
        throw Failure(kExitUnknownParameter, message);
    }

    // Unreadable text throws here, before the event is sent, so a failed assignment leaves the
    // parameter as it was.
    const double sent = value_from_text(*param, text);
    flush(param->id, sent);
    // The plug-in limits what lies outside the range; say what it really uses.
    if (!(sent >= param->min_value && sent <= param->max_value)) {
        // Read back after the flush to report the value in effect; if the plug-in gives none, the
        // sent value stands in. The negated range test above also brings a NaN here, which a plain
        // "less or greater" test would miss.
        const auto held = plugin().param_value(param->id);
        const double used = held.has_value() ? *held : sent;
        const auto shown = plugin().value_to_text(param->id, used);
        warn(format("\"%s\" = %g lies outside %g … %g; the plug-in uses ", param->name.c_str(),
                    sent, param->min_value, param->max_value) +
             (shown ? *shown : format("%g", used)));
    }
}

// Takes a snapshot of the live instance, so it reflects the loads and assignments made so far.
// flush() also uses it to count the bands switched on.
std::vector<BandSetting> band_settings(host::ClapPlugin& plugin) {
    std::vector<BandSetting> bands;
    using enum host::ParamKind;
    for (int b = 0; b < host::kBandCount; ++b) {
        auto value = [&](host::ParamKind kind) {
            // A parameter without a value reads as 0.0, which for the switch means off; a missing
            // display text becomes "?".
            return plugin.param_value(host::band_param_id(b, kind)).value_or(0.0);
        };
        auto text = [&](host::ParamKind kind, double v) {
            return plugin.value_to_text(host::band_param_id(b, kind), v).value_or("?");
        };
        BandSetting band;
        // Parameter ids count bands from 0 but people count from 1: index 2 is reported as band 3.
        band.number = b + 1;
        band.art = value(kType);
        band.f = value(kFrequency);
        band.db = value(kGain);
        band.q = value(kQ);
        // CLAP carries switches as doubles, so the midpoint decides instead of a comparison with
        // exactly 1.
        band.on = value(kOn) >= 0.5;
        // The texts are made from the values just read, not from a second query, so number and
        // text belong together.
        band.art_text = text(kType, band.art);
        band.f_text = text(kFrequency, band.f);
        band.db_text = text(kGain, band.db);
        band.q_text = text(kQ, band.q);
        bands.push_back(std::move(band));
    }
    return bands;
}

}  // namespace orvelkam::tool
