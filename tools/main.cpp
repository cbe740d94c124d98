// orvelkam: the ORVELKAM equalizer on the command line, through the built ORVELKAM.clap.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli.h"
#include "commands.h"
#include "output_file.h"

namespace {

// Goes to standard output when asked for and to standard error after a bad command line. The exit
// code table is plain text that nothing checks against the kExit constants, so a new or changed
// code must be entered here by hand.
const char kHelp[] = R"(usage: orvelkam COMMAND [options] ...

Runs the ORVELKAM equalizer outside a DAW: the same ORVELKAM.clap, loaded as a
CLAP host loads it.

commands:
  render IN OUT    process an audio file (WAV, FLAC, AIFF, Ogg, MP3, ...)
  curve OUT.png    draw the magnitude response (PNG or SVG; --csv for numbers)
  info             list the descriptor, ports, latency, tail and parameters
  state OUT        write the plug-in's saved state for --eq and --set (a preset)
  params           list the parameter names, ranges and words that --set takes

`orvelkam COMMAND --help` (or `orvelkam help COMMAND`) tells more. Every
command takes --eq FILE (a browser-equalizer file or a saved state) and --set
"NAME=TEXT" with the German parameter names, for example
--set "Band 3 Verstärkung=+6 dB"; `orvelkam params` lists them.

The plug-in is taken from --plugin PATH, else from $ORVELKAM_CLAP, else from
beside this program (the build folder), ~/.clap or /usr/lib/clap.

examples:
  orvelkam render --eq examples/entzerrung.json build/examples/beispiel.wav out.flac
  orvelkam curve --eq examples/entzerrung.json curve.png --csv curve.csv
  orvelkam info --set "Band 1 Art=Hochpass"

Messages are in English; where they quote the plug-in's own names and texts
(parameters, types, value texts), those stay German.

exit codes:
  0  done                       5  the plug-in refused the equalization, or it
  1  internal error                is larger than 16 MiB
  2  bad command line           6  no parameter of that name
  3  input missing, unreadable  7  the --set text is no value of that parameter
     or truncated               8  ORVELKAM.clap not found or not loadable
  4  unsupported format         9  output cannot be written, or names an input
128+N  ended by signal N (130: interrupted with Ctrl-C)
)";

}  // namespace

namespace orvelkam::tool {

// Dispatch, per-command help and the list of names in the error message all read this table. The
// bound is fixed at 5: a sixth entry needs a larger bound, and a bound above the number of entries
// would leave null names, which the string comparisons must not meet.
const Command kCommands[5] = {
    {"render", run_render, kRenderHelp}, {"curve", run_curve, kCurveHelp},
    {"info", run_info, kInfoHelp},       {"state", run_state, kStateHelp},
    {"params", run_params, kParamsHelp},
};

// A name that is not in the table, the empty string included, gets the general help, so the result
// is never null.
const char* help_of(const std::string& command) {
    for (const Command& c : kCommands)
        if (command == c.name) return c.help;
    return kHelp;
}

namespace {

// Tries the table first, then the help and version words, and last treats the word as unknown.
// Exceptions from a command pass through to main.
int run_command(const std::string& command, std::span<char* const> rest) {
    for (const Command& c : kCommands)
        if (command == c.name) return c.run(rest);
    // A bare "help" falls through to the general text further down. Words after the topic are
    // ignored.
    if (command == "help" && !rest.empty()) {
        // "orvelkam help render" is "orvelkam render --help".
        const std::string topic = rest[0];
        // The comma operator drops the result of fputs and returns kExitOk; a failed write is
        // caught by the stream check at the end of main.
        for (const Command& c : kCommands)
            if (topic == c.name) return std::fputs(c.help, stdout), kExitOk;
        std::string names;
        // The last entry is recognized by its address, which gives "render, curve, info, state and
        // params".
        for (const Command& c : kCommands)
            names += std::string(names.empty()                   ? ""
                                 : &c == std::end(kCommands) - 1 ? " and "
                                                                 : ", ") +
                     c.name;
        std::fprintf(stderr, "orvelkam: error: no help on \"%s\"; the commands are %s\n",
                     topic.c_str(), names.c_str());
        return kExitUsage;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        print_version();
        return kExitOk;
    }
    // Standard output stays empty here, so a pipe receives no help text as data. The error comes
    // after the help and is left out when no command was given.
    std::fputs(kHelp, stderr);
    if (!command.empty())
        std::fprintf(stderr, "\norvelkam: error: unknown command \"%s\"\n", command.c_str());
    return kExitUsage;
}

}  // namespace
}  // namespace orvelkam::tool

int main(int argc, char** argv) {
    using namespace orvelkam::tool;
    // Numbers are read and written with a decimal point, as the plug-in expects.
    std::setlocale(LC_ALL, "C");
    // Has to come before run_command, so that the signal handling is in place when a command
    // starts writing.
    remove_temporaries_on_signals();
    // Skips the program name and the command without stepping past the array: argc 4 gives two
    // arguments from argv + 2, argc 1 gives an empty span.
    const std::span<char* const> rest(argv + std::min(argc, 2),
                                      static_cast<size_t>(std::max(argc - 2, 0)));
    const std::string command = argc > 1 ? argv[1] : "";
    int code = kExitOk;
    // Handlers are tried in order, so the general std::exception must stay last. Answered ends the
    // run as a success without a message.
    try {
        code = run_command(command, rest);
    } catch (const Answered&) {
        code = kExitOk;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "orvelkam: error: %s\n", failure.what());
        code = failure.code();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvelkam: internal error: %s\n", e.what());
        code = kExitInternal;
    }
    // What went to standard output counts only once it is out: a full disk or a closed
    // pipe behind it is a failure, not a success.
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // Saved at once because fclose may overwrite errno, and the message should name the first
    // error.
    const int error = errno;
    // fclose stands on the left of || so that it runs even after a failed flush.
    if (std::fclose(stdout) != 0 || failed) {
        std::fprintf(stderr, "orvelkam: error: cannot write to standard output: %s\n",
                     std::strerror(failed ? error : errno));
        // A command that has already failed keeps its own code; only a success is turned into the
        // output failure.
        if (code == kExitOk) code = kExitOutputFailed;
    }
    return code;
}
