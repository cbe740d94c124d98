// The orvelkam command: state, params, info, where the module comes from, help and version.
#include "tool_test.h"

namespace orvelkam::test {
namespace {

// state writes what the plug-in saves, byte for byte, and that loads back as --eq.
TEST_F(ToolTest, StateWritesThePluginsOwnBytesForTheSettings) {
    // Each row states the same settings twice: as command-line options and as a setup for a
    // plug-in hosted in the test. The two must stay in step. In the second row "Ausgang=-3 dB"
    // pairs with -3.0 for kOutputGainId, and "Band 2 Art=glocke" pairs with 0.0 for band index 1,
    // since the names count bands from 1 and the ids from 0.
    const struct {
        const char* name;
        std::vector<std::string> options;
        PluginSetup setup;
    } cases[] = {
        // clang-format off
      {"defaults", {}, {}},
      {"the example with a change", {"--eq", kExampleEqualization, "--set", "Ausgang=-3 dB", "--set", "Band 2 Art=glocke"},
       {slurp(kExampleEqualization), {{kOutputGainId, -3.0}, {band_param_id(1, kType), 0.0}}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"state"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The copy is taken before the file name is appended below, so both runs share the same
        // options and differ only in where the state goes.
        const std::vector<std::string> to_stdout = [&] {
            auto a = args;
            a.push_back("-");
            return a;
        }();
        args.push_back(path("preset.txt"));
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        Host host;
        auto plugin = configured_plugin(host, c.setup);
        ASSERT_NE(plugin, nullptr);
        // A failed save turns into an empty string here, which the comparisons below then hold
        // against what the command wrote.
        const std::string expected = plugin->save_state().value_or("");
        EXPECT_EQ(slurp(file("preset.txt")), expected);
        EXPECT_EQ(run_tool(to_stdout).out, expected);
        // And back: the preset as --eq gives the same state again.
        EXPECT_EQ(run_tool({"state", "--eq", path("preset.txt"), "-"}).out, expected);
    }
    // Input and output are the same file here, and the command must refuse with code 9. The preset
    // left by the last case above serves as the file.
    EXPECT_EQ(run_tool({"state", "--eq", path("preset.txt"), path("preset.txt")}).code, 9);
}

// The expected rows are not written out in the test. They are built from the parameter list and
// the text conversion of a live plug-in, so a changed range or word in the plug-in has to show up
// in the command's table too.
TEST_F(ToolTest, ParamsListsEveryNameWithItsRangeAndWords) {
    const ToolRun run = run_tool({"params"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run_tool({"info", "--params"}).out, run.out);
    const auto lines = lines_of(run.out);
    Host host;
    auto plugin = configured_plugin(host, {});
    ASSERT_NE(plugin, nullptr);
    const std::vector<ParamInfo> infos = plugin->param_infos();
    // The first line of the output is a heading, so there must be more lines than parameters. This
    // also keeps lines[i + 1] below within bounds.
    ASSERT_GT(lines.size(), infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        const std::string& row = lines[i + 1];
        SCOPED_TRACE(row);
        const ParamInfo& p = infos[i];
        EXPECT_TRUE(row.starts_with(p.name + " "));
        // The range is two converted values joined by an ellipsis character with a space on both
        // sides, so it is the plug-in's own wording that must appear, not bare numbers.
        const std::string range = plugin->value_to_text(p.id, p.min_value).value() + " \u2026 " +
                                  plugin->value_to_text(p.id, p.max_value).value();
        EXPECT_NE(row.find(range), std::string::npos);
        // A stepped parameter has whole-number values only, so walking from minimum to maximum in
        // steps of 1 visits each choice. The row must name them all, not just the two ends.
        if (p.flags & CLAP_PARAM_IS_STEPPED)
            for (double v = p.min_value; v <= p.max_value; v += 1)
                EXPECT_NE(row.find(plugin->value_to_text(p.id, v).value()), std::string::npos);
    }
    for (const char* form : {"kHz or k", "optional unit dB", "optionally after \"Q\"", "tiefen"})
        EXPECT_NE(run.out.find(form), std::string::npos) << form;
    EXPECT_NE(run_tool({"render", "--help"}).out.find("orvelkam params"), std::string::npos);
}

// The same equalization is loaded by the command and by a plug-in inside the test, and the printed
// report is compared with what that plug-in answers.
TEST_F(ToolTest, InfoShowsWhatAHostLearnsFromThePlugin) {
    const ToolRun run = run_tool({"info", "--eq", kExampleEqualization});
    ASSERT_EQ(run.code, 0) << run.err;

    Host host;
    auto plugin = configured_plugin(host, {slurp(kExampleEqualization), {}});
    ASSERT_NE(plugin, nullptr);
    // The tail is asked for while the plug-in is active, between activate and deactivate, and is
    // kept because the expected text below is made from it.
    ASSERT_TRUE(plugin->activate(48000));
    const uint32_t tail = plugin->tail_samples().value_or(0);
    plugin->deactivate();

    EXPECT_NE(run.out.find("Plug-in      " + std::string(ORVELKAM_CLAP_PATH)), std::string::npos)
        << "found beside the program";
    for (const std::string& part : std::vector<std::string>{
             "  id          de.tanvik.orvelkam", "  name        ORVELKAM", "  vendor      Tanvik",
             "input  0 \"Eingang\": 2 channels, stereo, main",
             "output 0 \"Ausgang\": 2 channels, stereo, main", "Latency      0 samples",
             "Tail         " + std::to_string(tail) + " samples", "Parameters   42"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;

    // One row per parameter, in catalogue order, with the value the equalization set.
    const std::vector<ParamInfo> infos = plugin->param_infos();
    // The count is fixed at 42 here and in the "Parameters" line above, so adding or removing a
    // parameter means changing both, as well as the row count below.
    ASSERT_EQ(infos.size(), 42u);
    const auto lines = lines_of(run.out);
    auto header = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("  index"); });
    ASSERT_NE(header, lines.end());
    // Exactly 42 lines follow the heading, so the parameter table must be the last thing printed.
    // Any line added after it fails here.
    ASSERT_EQ(lines.end() - header - 1, 42);
    for (size_t i = 0; i < infos.size(); ++i) {
        const std::string& row = *(header + 1 + static_cast<long>(i));
        // Only the first two columns are parsed as numbers. Names may contain spaces, as "Band 2
        // Art" does, so name and value are checked as text instead.
        std::istringstream fields(row);
        size_t index;
        clap_id id;
        fields >> index >> id;
        EXPECT_EQ(index, i);
        EXPECT_EQ(id, infos[i].id);
        EXPECT_NE(row.find(infos[i].name), std::string::npos) << row;
        // The two spaces put before the text make the check cover the whole last column: a row
        // ending in "-13 dB" would not pass for an expected "3 dB".
        const std::string text =
            plugin->value_to_text(infos[i].id, *plugin->param_value(infos[i].id)).value();
        EXPECT_TRUE(row.ends_with("  " + text)) << row << " should end with " << text;
    }
}

TEST_F(ToolTest, TheModuleComesFromPluginOptionThenEnvironmentThenBesideTheProgram) {
    const fs::path copy = file("copy.clap");
    fs::copy_file(ORVELKAM_CLAP_PATH, copy);
    // Another equalizer: the same module with another id (of the same length) in its
    // descriptor.
    std::string other = slurp(ORVELKAM_CLAP_PATH);
    // Every occurrence is replaced, and the loop ends because the new id does not contain the old
    // one. Equal length matters because a longer or shorter id would move all later bytes of the
    // binary and break the offsets in it.
    for (size_t at; (at = other.find(kPluginId)) != std::string::npos;)
        other.replace(at, std::strlen(kPluginId), "org.example.fremde");
    write_text("other.clap", other);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string module;  // or, for a refusal, what the message says
    } cases[] = {
        // clang-format off
      {"beside the program", {"info"}, {}, 0, ORVELKAM_CLAP_PATH},
      {"from the environment", {"info"}, {"ORVELKAM_CLAP=" + copy.string()}, 0, copy.string()},
      {"--plugin wins", {"info", "--plugin", copy.string()}, {"ORVELKAM_CLAP=/nowhere/ORVELKAM.clap"}, 0,
       copy.string()},
      {"a wrong environment is not passed over", {"info"}, {"ORVELKAM_CLAP=/nowhere/ORVELKAM.clap"}, 8, ""},
      {"another plug-in is refused", {"info", "--plugin", path("other.clap")}, {}, 8,
       path("other.clap") + " is not ORVELKAM: its factory holds \"org.example.fremde\" (ORVELKAM), not \"de.tanvik.orvelkam\""},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args, c.env);
        EXPECT_EQ(run.code, c.code) << run.err;
        // The newline after the path makes the match cover the whole line, so a longer path that
        // merely begins with the expected one does not pass.
        if (c.code == 0)
            EXPECT_TRUE(run.out.starts_with("Plug-in      " + c.module + "\n"))
                << run.out.substr(0, 200);
        else EXPECT_NE(run.err.find(c.module), std::string::npos) << run.err;
    }
}

// Help is reachable both as "COMMAND --help" and as "help COMMAND". In each form the text must go
// to standard output with code 0 and leave standard error empty, so that it can be piped.
TEST_F(ToolTest, HelpAndVersionForTheProgramAndEachCommand) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--help"}, "usage: orvelkam COMMAND"},
        {{"--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"render", "--help"}, "usage: orvelkam render"},
        {{"render", "--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"curve", "-h"}, "usage: orvelkam curve"},
        {{"curve", "--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"info", "--help"}, "usage: orvelkam info"},
        {{"info", "--version"}, "orvelkam " ORVELKAM_TEST_VERSION},
        {{"help", "render"}, "usage: orvelkam render"},
        {{"help", "curve"}, "usage: orvelkam curve"},
        {{"help", "info"}, "usage: orvelkam info"},
        {{"state", "--help"}, "usage: orvelkam state"},
        {{"help", "state"}, "usage: orvelkam state"},
        {{"params", "--help"}, "usage: orvelkam params"},
    };
    for (const auto& c : cases) {
        // The second word is added only where there is one, since "--help" and "--version" alone
        // have no args[1].
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, 0);
        EXPECT_TRUE(run.out.starts_with(c.says)) << run.out.substr(0, 80);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_NE(run_tool({"--help"}).out.find("exit codes"), std::string::npos);
    // The tail the plug-in reports is a count of samples, the same at every rate.
    EXPECT_NE(run_tool({"render", "--help"}).out.find("4800 samples at every rate"),
              std::string::npos);
}

}  // namespace
}  // namespace orvelkam::test
