/*
 * Turns a command's argument list into named values and positionals, and supplies the number, text
 * and message helpers that commands share. parse_arguments matches arguments against the command's
 * options plus two built-in ones and stores them through Arguments::add, where has, value and all
 * find them afterwards. Bad usage leaves as a Failure with its exit code, an answered --help or
 * --version as Answered, so callers must expect both. display_width underlies both padding
 * functions.
 */
#include "cli.h"

#include <cairo.h>
#include <fftw3.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "orvelkam_host.h"

namespace orvelkam::tool {

const Option kPluginOptions[3] = {
    {"plugin", 0, "PATH"},
    {"eq", 0, "FILE"},
    {"set", 0, "NAME=TEXT"},
};

std::string Arguments::value(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    // back() needs a non-empty list; add() creates an entry and pushes its value in one step, so a
    // name that is found has at least one.
    return it == values_.end() ? fallback : it->second.back();
}

const std::vector<std::string>& Arguments::all(const std::string& name) const {
    // The result is a reference, so the empty case needs an object that outlives the call.
    static const std::vector<std::string> none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

Arguments parse_arguments(std::span<char* const> args, const std::vector<Option>& options,
                          const std::string& command) {
    // The loop keeps pointers into this vector, so it must not grow after the two built-ins are
    // appended.
    std::vector<Option> known = options;
    known.push_back({"help", 'h', nullptr});
    known.push_back({"version", 0, nullptr});
    const std::string hint = " (see: orvelkam " + command + " --help)";

    Arguments parsed;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        // A lone "-" is too short to be an option and counts as positional.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg;
        std::string inline_value;
        bool has_inline_value = false;
        const Option* option = nullptr;
        if (arg[1] == '-') {
            name = arg.substr(2);
            // Splits at the first '=' only: --set=NAME=TEXT gives the name "set" and the value
            // "NAME=TEXT".
            if (auto eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
                has_inline_value = true;
            }
            for (const auto& s : known)
                if (name == s.name) option = &s;
        } else if (arg.size() == 2) {
            // Short options stand alone: "-qh" has three characters, matches neither branch and
            // ends as unknown.
            for (const auto& s : known)
                if (s.short_name == arg[1]) option = &s;
        }
        if (!option) throw Failure(kExitUsage, "unknown option " + arg + hint);
        if (!option->value_name) {
            if (has_inline_value) throw Failure(kExitUsage, "--" + name + " takes no value" + hint);
            parsed.add(option->name, "");
            continue;
        }
        if (!has_inline_value && option->value_optional) {
            const bool next_is_value =
                option->is_value && i + 1 < args.size() && option->is_value(args[i + 1]);
            parsed.add(option->name, next_is_value ? args[++i] : "");
            continue;
        }
        if (!has_inline_value) {
            if (i + 1 >= args.size())
                throw Failure(kExitUsage,
                              arg + " needs a value: " + arg + " " + option->value_name + hint);
            // The next argument is taken as it stands, even with a leading dash, so "--csv -" and
            // "--db-range -30:12" work.
            inline_value = args[++i];
        }
        parsed.add(option->name, inline_value);
    }
    // Answered only after the whole line has parsed, so a bad option anywhere fails even beside
    // --help.
    if (parsed.has("help")) {
        std::fputs(help_of(command), stdout);
        throw Answered{};
    }
    if (parsed.has("version")) {
        print_version();
        throw Answered{};
    }
    return parsed;
}

long parse_integer(const std::string& text, const std::string& what, long min, long max) {
    // strtol reports overflow through errno but never clears it, so an old error would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test: strtol then stops at the terminator, just as after a complete
    // number. "12x" stops at the x.
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max)
        throw Failure(kExitUsage, format("%s must be a whole number from %ld to %ld, not \"%s\"",
                                         what.c_str(), min, max, text.c_str()));
    return value;
}

void print_version() {
    std::printf("orvelkam %s\n", ORVELKAM_VERSION);
    std::printf("  %s, FFTW %s, cairo %s\n", sf_version_string(), fftw_version,
                cairo_version_string());
}

void warn(const std::string& message) {
    std::fprintf(stderr, "orvelkam: warning: %s\n", message.c_str());
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::string load_switch_file() {
    const char* profile = std::getenv("USERPROFILE");
    if (!profile) profile = std::getenv("HOME");
    return std::string(profile ? profile : ".") + "/Documents/Tanvik/entzerrung.json";
}

void report_import(bool imported, long bands_on) {
    const std::string file = load_switch_file();
    if (imported) {
        std::fprintf(stderr, "orvelkam: \"Datei laden\" imported %s (%ld band%s on)\n",
                     file.c_str(), bands_on, bands_on == 1 ? "" : "s");
        return;
    }
    // Opened only to learn the reason; errno must be read before another call can change it.
    std::FILE* f = std::fopen(file.c_str(), "rb");
    const std::string why = f ? "ORVELKAM's reader did not accept it" : std::strerror(errno);
    if (f) std::fclose(f);
    warn("\"Datei laden\" imported nothing: " + file + ": " + why +
         "; the bands stay as they were");
}

size_t display_width(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;  // count code points, not bytes
    return width;
}

std::string pad_right(const std::string& text, size_t width) {
    const size_t w = display_width(text);
    // The comparison comes first because width - w is unsigned and would wrap for text that is too
    // long.
    return w >= width ? text : text + std::string(width - w, ' ');
}

std::string pad_left(const std::string& text, size_t width) {
    const size_t w = display_width(text);
    return w >= width ? text : std::string(width - w, ' ') + text;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The measuring pass uses up its argument list, so the writing pass needs a second one.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);
    return text;
}

std::string decibels_text(double linear_peak) {
    // Written as a negation so that NaN lands here along with zero and negatives. A peak of 0.5
    // goes on to give "-6.0 dBFS".
    if (!(linear_peak > 0)) return "-inf dBFS";
    return format("%+.1f dBFS", 20.0 * std::log10(linear_peak));
}

}  // namespace orvelkam::tool
