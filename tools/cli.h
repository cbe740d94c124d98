// Shared by the commands of the orvelkam tool: exit codes, failures, argument parsing
// and the few text helpers the commands have in common.
#pragma once

#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvelkam::tool {

// Distinct codes, so that scripts can tell what went wrong; listed in `orvelkam --help`.
enum ExitCode : int {
    kExitOk = 0,
    kExitInternal = 1,
    kExitUsage = 2,              // unknown command or option, bad option value
    kExitInputUnreadable = 3,    // IN or the --eq file is missing or cannot be read
    kExitUnsupportedFormat = 4,  // a format, channel count or rate we cannot handle
    kExitEqualizationRefused = 5,
    kExitUnknownParameter = 6,
    kExitUnreadableValue = 7,  // the --set text is no value of that parameter
    kExitPluginFailed = 8,     // ORVELKAM.clap not found or not loadable
    kExitOutputFailed = 9,     // an output cannot be written, or names an input
};

class Failure : public std::runtime_error {
public:
    Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

struct Option {
    const char* name;             // without the leading dashes
    char short_name;              // 0 for none
    const char* value_name;       // null for a switch
    bool value_optional = false;  // --name alone gives ""
    // For an optional value: whether the next argument is this option's value (--name VALUE)
    // rather than a file name.
    bool (*is_value)(const std::string&) = nullptr;
};

// Thrown once --help or --version has been answered: the command ends with exit 0.
struct Answered {};

// The options every command that drives the plug-in accepts.
extern const Option kPluginOptions[3];

class Arguments {
public:
    std::vector<std::string> positional;
    bool has(const std::string& name) const { return values_.count(name) > 0; }
    // The last value given (options given twice: the last wins), or `fallback`.
    std::string value(const std::string& name, const std::string& fallback = {}) const;
    // Every value, in command-line order.
    const std::vector<std::string>& all(const std::string& name) const;
    void add(const std::string& name, std::string value) {
        values_[name].push_back(std::move(value));
    }

private:
    std::map<std::string, std::vector<std::string>> values_;
};

// Accepts --name VALUE, --name=VALUE, -x VALUE and "--" before positionals that
// begin with a dash. --help and --version are always known: they print the command's
// help or the versions and throw Answered.
Arguments parse_arguments(std::span<char* const> args, const std::vector<Option>& options,
                          const std::string& command);

long parse_integer(const std::string& text, const std::string& what, long min, long max);

void print_version();
void warn(const std::string& message);
bool stderr_is_terminal();

// UTF-8 aware padding for aligned columns of German names.
size_t display_width(const std::string& text);
std::string pad_right(const std::string& text, size_t width);
std::string pad_left(const std::string& text, size_t width);

// The id of ORVELKAM's descriptor; a module without it is another plug-in.
inline constexpr char kOrvelkamId[] = "de.tanvik.orvelkam";

// The file "Datei laden" imports: below $USERPROFILE, else $HOME, else ".", as the plug-in
// builds it.
std::string load_switch_file();
// Says on standard error what a rise of "Datei laden" imported, or that nothing was.
void report_import(bool imported, long bands_on);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string decibels_text(double linear_peak);  // "-3.1 dBFS", "-inf dBFS"

}  // namespace orvelkam::tool
