// orvelkam state: the plug-in's saved state for the given settings, the bytes a DAW keeps
// in its project, so that an equalization becomes a preset and a preset an equalization.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "output_file.h"
#include "session.h"

namespace orvelkam::tool {

const char kStateHelp[] = R"(usage: orvelkam state [options] OUT

Writes the state that ORVELKAM.clap saves for the settings given by --eq and
--set: the same bytes a DAW stores in its project. OUT ("-" for standard
output) can be given to --eq again, and a DAW can load it as a preset.

options:
  --eq FILE          start from an equalization or a saved state
  --set NAME=TEXT    set one parameter by its German name; repeatable, after --eq
  --plugin PATH      the ORVELKAM.clap to load
  -h, --help         this text
      --version      program and library versions
)";

int run_state(std::span<char* const> argv) {
    const std::vector<Option> options(std::begin(kPluginOptions), std::end(kPluginOptions));
    const Arguments args = parse_arguments(argv, options, "state");
    if (args.positional.size() != 1)
        throw Failure(kExitUsage, "state needs one OUT: orvelkam state [options] OUT");
    const std::string out = args.positional[0];
    refuse_outputs_over_inputs({{"OUT", out}}, {{"--eq", args.value("eq")}});

    auto session = Session::open(args);
    const auto text = session->plugin().save_state();
    if (!text) throw Failure(kExitPluginFailed, "ORVELKAM did not save its state");
    if (out == "-") {
        std::fwrite(text->data(), 1, text->size(), stdout);
        return kExitOk;
    }
    OutputFile output(out);
    output.write_all(text->data(), text->size());
    output.commit();
    return kExitOk;
}

}  // namespace orvelkam::tool
