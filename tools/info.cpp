// orvelkam info: what a host learns from the plug-in, laid out as a generic editor would.
#include <algorithm>
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "session.h"
#include "value_text.h"

namespace orvelkam::tool {

// Both help texts here reach the user through the command table in main.cpp. The claim that this
// equals `orvelkam info --params` holds because both commands end in print_params, so a change to
// the listing belongs there.
const char kParamsHelp[] = R"(usage: orvelkam params [options]

Lists every parameter of ORVELKAM.clap by the German name that --set takes, with
its range, its default and the words it accepts, then the forms of value that
--set reads for each kind of parameter. The same as `orvelkam info --params`.

options:
  --plugin PATH      the ORVELKAM.clap to load
  -h, --help         this text
      --version      program and library versions
)";

// The default of 48000 is written here and again as the fallback string for --rate in run_info;
// the two must be changed together.
const char kInfoHelp[] = R"(usage: orvelkam info [options]

Shows what ORVELKAM.clap tells a host: its descriptor, audio ports, latency and
tail, and every parameter with its range, default, current value and the
plug-in's own text for that value, after --eq and --set are applied.

options:
  --eq FILE          load an equalization first
  --set NAME=TEXT    set one parameter by its German name; repeatable
  --rate HZ          sample rate to activate at for latency and tail (default 48000)
  --params           list the parameter names, ranges and words only (as
                     `orvelkam params`)
  --plugin PATH      the ORVELKAM.clap to load
  -h, --help         this text
      --version      program and library versions
)";

namespace {

// Joins the names of the set bits with commas and no space, in the order of the add calls, and
// gives "-" when none matches. A bit without an add call leaves no trace in the output. Stepped
// plus automatable gives "stepped,automatable", 19 characters, which just fits the 20-column field
// in run_info; adding bypass makes 26 and pushes the later columns of that row right, since printf
// widths never truncate.
std::string flags_text(clap_param_info_flags flags) {
    std::string text;
    auto add = [&](clap_param_info_flags flag, const char* name) {
        if (flags & flag) text += std::string(text.empty() ? "" : ",") + name;
    };
    add(CLAP_PARAM_IS_STEPPED, "stepped");
    add(CLAP_PARAM_IS_AUTOMATABLE, "automatable");
    add(CLAP_PARAM_IS_MODULATABLE, "modulatable");
    add(CLAP_PARAM_IS_READONLY, "read-only");
    add(CLAP_PARAM_IS_HIDDEN, "hidden");
    add(CLAP_PARAM_IS_BYPASS, "bypass");
    return text.empty() ? "-" : text;
}

// Takes null and the empty string alike, testing the pointer before reading through it. The result
// is a temporary string, so callers use its c_str() within the same printf statement, which keeps
// it alive until the call returns.
std::string or_dash(const char* text) { return text && *text ? text : "-"; }

}  // namespace

// Shared by run_params and by run_info with --params. It takes two passes over the parameters: the
// first finds the widest name, the second prints rows padded to it.
void print_params(Session& session) {
    host::ClapPlugin& plugin = session.plugin();
    const auto& params = session.params();
    size_t width = 0;
    for (const auto& p : params) width = std::max(width, display_width(p.name));
    std::printf("%s  %-24s %-18s %s\n", pad_right("name", width).c_str(), "range", "default",
                "words");
    // Range ends, default and words all go through the plug-in's own value text, with "?" standing
    // in where it gives none for a value.
    for (const auto& p : params) {
        auto text = [&](double v) { return plugin.value_to_text(p.id, v).value_or("?"); };
        std::string words;
        // Only kinds that take words are enumerated, in steps of 1 with both ends included: a
        // range of 0 to 2 asks for the texts of 0, 1 and 2 and joins them with ", ". This relies
        // on such parameters having whole-number values; the other kinds show "-".
        if (takes_words(value_kind(p.id)))
            for (double v = p.min_value; v <= p.max_value; v += 1)
                words += (words.empty() ? "" : ", ") + text(v);
        // Padding goes through pad_right because printf field widths count bytes, while the
        // ellipsis takes three bytes in UTF-8 and an umlaut two. A plain %-24s would shift the
        // columns after them.
        std::printf("%s  %s %s %s\n", pad_right(p.name, width).c_str(),
                    pad_right(text(p.min_value) + " \u2026 " + text(p.max_value), 24).c_str(),
                    pad_right(text(p.default_value), 18).c_str(),
                    words.empty() ? "-" : words.c_str());
    }
    std::printf("\n--set NAME=TEXT reads, by kind (names in any case, ae/oe/ue for umlauts):\n");
    // One row for each kind of parameter name, not for each ValueKind: Verstärkung and Ausgang
    // both map to kGain and so print the same accepted forms.
    const struct {
        const char* kind;
        ValueKind value;
    } kinds[] = {{"Art", ValueKind::kType},
                 {"Frequenz", ValueKind::kFrequency},
                 {"Verstärkung", ValueKind::kGain},
                 {"Güte", ValueKind::kQ},
                 {"ein", ValueKind::kSwitch},
                 {"Ausgang", ValueKind::kGain},
                 {"Datei laden", ValueKind::kLoadSwitch}};
    for (const auto& k : kinds)
        std::printf("  %s %s\n", pad_right(k.kind, 12).c_str(), accepted_forms(k.value).c_str());
}

int run_params(std::span<char* const> argv) {
    // Only the first shared option is offered, whereas run_info copies the whole array. The help
    // text names --plugin alone, so that entry has to stay first in kPluginOptions.
    const std::vector<Option> options = {kPluginOptions[0]};
    const Arguments args = parse_arguments(argv, options, "params");
    if (!args.positional.empty())
        throw Failure(kExitUsage, "params takes no file names; see orvelkam params --help");
    auto session = Session::open(args);
    print_params(*session);
    return kExitOk;
}

// Parses and checks the arguments before opening the session, so a misuse ends in a Failure before
// the plug-in is touched. main turns that exception into the message and the exit code.
int run_info(std::span<char* const> argv) {
    std::vector<Option> options(std::begin(kPluginOptions), std::end(kPluginOptions));
    options.push_back({"rate", 0, "HZ"});
    options.push_back({"params", 0, nullptr});
    const Arguments args = parse_arguments(argv, options, "info");
    if (!args.positional.empty())
        throw Failure(kExitUsage, "info takes no file names; see orvelkam info --help");
    // Read before the --params branch, so a malformed --rate is reported even when the listing
    // makes no use of it. The bounds 8000 and 768000 both fit an int, so the cast loses nothing
    // within them.
    const int rate =
        static_cast<int>(parse_integer(args.value("rate", "48000"), "--rate", 8000, 768000));

    auto session = Session::open(args);
    // Leaves after the session is open but before any descriptor, port or activation query.
    if (args.has("params")) {
        print_params(*session);
        return kExitOk;
    }
    host::ClapPlugin& plugin = session->plugin();
    const clap_plugin_descriptor_t* d = session->descriptor();

    std::printf("Plug-in      %s\n", session->module_path().c_str());
    // Without a descriptor this block is skipped and the report goes on with the ports.
    if (d) {
        std::string features;
        // The feature list is an array of strings closed by a null pointer; the test of f itself
        // covers a descriptor that has no array at all.
        for (const char* const* f = d->features; f && *f; ++f)
            features += std::string(features.empty() ? "" : ", ") + *f;
        std::printf("  id          %s\n", or_dash(d->id).c_str());
        std::printf("  name        %s\n", or_dash(d->name).c_str());
        std::printf("  vendor      %s\n", or_dash(d->vendor).c_str());
        std::printf("  version     %s\n", or_dash(d->version).c_str());
        std::printf("  CLAP        %u.%u.%u\n", d->clap_version.major, d->clap_version.minor,
                    d->clap_version.revision);
        std::printf("  description %s\n", or_dash(d->description).c_str());
        std::printf("  features    %s\n", features.empty() ? "-" : features.c_str());
        std::printf("  url         %s\n", or_dash(d->url).c_str());
        std::printf("  manual      %s\n", or_dash(d->manual_url).c_str());
        std::printf("  support     %s\n", or_dash(d->support_url).c_str());
    }

    std::printf("Audio ports\n");
    // Inputs are listed first, then outputs. A direction without ports still gets a line saying
    // "none".
    for (bool is_input : {true, false}) {
        const uint32_t count = plugin.audio_port_count(is_input);
        if (count == 0) std::printf("  %-6s none\n", is_input ? "input" : "output");
        for (uint32_t i = 0; i < count; ++i) {
            auto port = plugin.audio_port(i, is_input);
            if (!port) continue;
            std::string extra = port->flags & CLAP_AUDIO_PORT_IS_MAIN ? ", main" : "";
            // Adds the pair's port id only when there is one. A main port paired with port 1 ends
            // in ", main, in place with 1".
            if (port->in_place_pair != CLAP_INVALID_ID)
                extra += format(", in place with %u", port->in_place_pair);
            std::printf("  %-6s %u \"%s\": %u channel%s, %s%s\n", is_input ? "input" : "output",
                        port->id, port->name, port->channel_count,
                        port->channel_count == 1 ? "" : "s", or_dash(port->port_type).c_str(),
                        extra.c_str());
        }
    }

    // Latency and tail are asked while active, as a host does before it plays.
    const bool active = plugin.activate(rate, 1, 4096);
    const auto latency = plugin.latency_samples();
    const auto tail = plugin.tail_samples();
    // Only a successful activation is undone. If activate fails, latency and tail are still asked
    // and printed as far as the plug-in answers.
    if (active) plugin.deactivate();
    std::printf("Latency      %s\n",
                latency ? format("%u samples", *latency).c_str() : "not reported");
    // The factor 1000.0 makes the calculation floating point, so a large tail cannot overflow and
    // fractions survive: 4800 samples at 48000 Hz print as 100.0 ms.
    std::printf(
        "Tail         %s\n",
        tail ? format("%u samples (%.1f ms at %d Hz)", *tail, 1000.0 * *tail / rate, rate).c_str()
             : "not reported");

    const auto& params = session->params();
    std::printf("Parameters   %zu\n", params.size());
    std::printf("  %5s %5s  %-20s %-7s %8s %8s %8s  %-20s %10s  %s\n", "index", "id", "name",
                "module", "min", "max", "default", "flags", "value", "text");
    // The index is the position in the list, while values and texts are requested by id; the two
    // numbers may differ, so both are shown.
    for (size_t i = 0; i < params.size(); ++i) {
        const host::ParamInfo& p = params[i];
        const auto value = plugin.param_value(p.id);
        // A text is requested only for a value that could be read. With no value both columns show
        // "?"; with a value but no text only the last one does.
        const std::string text = value ? plugin.value_to_text(p.id, *value).value_or("?") : "?";
        std::printf("  %5zu %5u  %s %s %8g %8g %8g  %-20s %10s  %s\n", i, p.id,
                    pad_right(p.name, 20).c_str(), pad_right(p.module, 7).c_str(), p.min_value,
                    p.max_value, p.default_value, flags_text(p.flags).c_str(),
                    value ? format("%g", *value).c_str() : "?", text.c_str());
    }
    return kExitOk;
}

}  // namespace orvelkam::tool
