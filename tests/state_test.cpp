// Saving and loading settings through the host's state streams: the saved text byte
// for byte, round trips, streams that deliver or take little at a time or fail, and
// what the host is told afterwards.
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "band_values.h"
#include "memory_limit_child.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

// The tests pick lines out of a saved text by their index here: 3 is the sample rate, 5 to 12 are
// bands 0 to 7, and 15 is the trailer with the output gain. The last band line, index 12, has no
// comma. An added or removed line shifts those indexes in the tests below.
const char* const kDefaultLines[16] = {
    "{",
    " \"v\": 1,",
    " \"art\": \"tanvik-entzerrung\",",
    " \"fs\": 48000,",
    " \"baender\": [",
    "  {\"art\": \"glocke\", \"f\": 63, \"db\": 0, \"q\": 1, \"ein\": true},",
    "  {\"art\": \"glocke\", \"f\": 125, \"db\": 0, \"q\": 1, \"ein\": true},",
    "  {\"art\": \"glocke\", \"f\": 250, \"db\": 0, \"q\": 1, \"ein\": true},",
    "  {\"art\": \"glocke\", \"f\": 500, \"db\": 0, \"q\": 1, \"ein\": true},",
    "  {\"art\": \"glocke\", \"f\": 1000, \"db\": 0, \"q\": 1, \"ein\": true},",
    "  {\"art\": \"glocke\", \"f\": 2000, \"db\": 0, \"q\": 1, \"ein\": true},",
    "  {\"art\": \"glocke\", \"f\": 4000, \"db\": 0, \"q\": 1, \"ein\": true},",
    "  {\"art\": \"glocke\", \"f\": 8000, \"db\": 0, \"q\": 1, \"ein\": true}",
    " ]",
    "}",
    "{\"plugin\":\"orvelkam\",\"aus\":0}",
};

// Puts line breaks only between the lines, so the text ends with the trailer's closing brace. The
// std::string around the array entry is needed because two C strings cannot be joined with +.
std::string default_text() {
    std::string text;
    for (int i = 0; i < 16; ++i) text += (i ? "\n" : "") + std::string(kDefaultLines[i]);
    return text;
}

// Keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one empty line. A line break
// after the trailer would therefore show up as a seventeenth line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        // Without a further line break the piece runs to the end of the text; npos must be passed
        // on as it is, since end - start would then be a meaningless count.
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// The suites below are aliases of this class, so they share one fixture while their tests are
// listed under different names. The inherited constructors let a derived fixture choose other host
// options.
class StateTest : public PluginTest {
protected:
    using PluginTest::PluginTest;

    // A failed save is recorded without ending the test, and the caller goes on with an empty
    // text. Asking lines_of for a later line then throws from at(), which also fails the test.
    std::string save() {
        std::optional<std::string> text = plugin->save_state();
        EXPECT_TRUE(text.has_value()) << "save returned false";
        return text.value_or("");
    }

    // Everything a load could change, to show that a failed one changed nothing.
    struct Settings {
        Bands bands;
        double aus;
        // Compares the numbers exactly, without a tolerance. 0.0 and -0.0 count as equal, so a
        // change of sign on a zero does not show here.
        bool operator==(const Settings&) const = default;
    };
    // Reads everything back through the plug-in's parameters, the way a host sees it. The load
    // switch is left out because it is no part of the state.
    Settings settings() { return {read_bands(*plugin), value(kOutputGainId)}; }
    // The gain differs from the default 0 and is exact in binary, so tests can compare it with ==.
    void use_unusual_settings() { set_bands(*plugin, unusual_bands(), -6.5); }
};

// ---------------------------------------------------------------------------
// The saved text

using StateSave = StateTest;

TEST_F(StateSave, NewInstanceWritesTheSixteenLinesOfTheDefaultState) {
    const std::string text = save();
    EXPECT_EQ(text, default_text());
    EXPECT_EQ(lines_of(text).size(), 16u);
    // Hosts get exactly the text, with no line break added after the trailer.
    EXPECT_NE(text.back(), '\n');
}

TEST_F(StateSave, SampleRateLineShowsTheLastActivation) {
    struct Row {
        double rate;
        const char* line;
    };
    // 44100.9 must become 44100: the fraction is cut off, as rounding would give 44101.
    const Row rows[] = {
        {44100, " \"fs\": 44100,"},
        {96000, " \"fs\": 96000,"},
        {44100.9, " \"fs\": 44100,"},
        {8000, " \"fs\": 8000,"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(plugin->activate(row.rate));
        // Saving after the deactivation shows that the rate outlasts the active phase.
        plugin->deactivate();
        EXPECT_EQ(lines_of(save()).at(3), row.line) << row.rate;
    }
}

// A rate beyond what a 32-bit number holds is still written as a plain integer.
TEST_F(StateSave, SampleRateBeyondIntegerRangeIsStillAnInteger) {
    // 3e9 already exceeds 2147483647, the largest signed 32-bit number, and 1e300 fits no built-in
    // integer type at all. Converting such a double straight to an integer type that cannot hold
    // it is undefined behaviour in C++.
    for (double rate : {3e9, 1e12, 1e300}) {
        if (!plugin->activate(rate)) continue;  // refusing such a rate is fine too
        plugin->deactivate();
        const std::string line = lines_of(save()).at(3);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.rfind(" \"fs\": ", 0), 0u);
        ASSERT_EQ(line.back(), ',');
        // The prefix checked above is 7 characters long and the comma takes one more. For a line
        // with 48000, 13 characters in all, this gives substr(7, 5). The two assertions before it
        // guarantee at least 8 characters, so the subtraction cannot wrap around.
        const std::string digits = line.substr(7, line.size() - 8);
        ASSERT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
        // Whatever the rate, the number written must still fit a signed 32-bit integer.
        EXPECT_LE(std::stod(digits), 2147483647.0);
    }
}

TEST_F(StateSave, BandLinesCarryTypeKeyNumbersAndSwitch) {
    struct Row {
        int band;
        BandValues values;
        const char* line;  // with its separator
    };
    // Covers each type number from 0 to 5 with its key word, and several values at the ends of
    // their ranges. Band 7 is the one row whose line has no comma, because it closes the list.
    const Row rows[] = {
        {7,
         {2, 8000, 4.5, 0.7, false},
         "  {\"art\": \"hoehen\", \"f\": 8000, \"db\": 4.5, \"q\": 0.7, \"ein\": false}"},
        {0,
         {1, 20, -24, 0.1, true},
         "  {\"art\": \"tiefen\", \"f\": 20, \"db\": -24, \"q\": 0.1, \"ein\": true},"},
        {1,
         {3, 20000, 24, 30, true},
         "  {\"art\": \"hochpass\", \"f\": 20000, \"db\": 24, \"q\": 30, \"ein\": true},"},
        {2,
         {4, 1234.5, -0.25, 2.5, false},
         "  {\"art\": \"tiefpass\", \"f\": 1234.5, \"db\": -0.25, \"q\": 2.5, \"ein\": false},"},
        {3,
         {5, 999, 12, 1, true},
         "  {\"art\": \"kerbe\", \"f\": 999, \"db\": 12, \"q\": 1, \"ein\": true},"},
        {4,
         {0, 440, 0, 0.707, true},
         "  {\"art\": \"glocke\", \"f\": 440, \"db\": 0, \"q\": 0.707, \"ein\": true},"},
    };
    for (const Row& row : rows) {
        plugin->flush(band_events(row.band, row.values));
        // Five lines come before the bands, so band 7 is at index 12. Each row uses a band of its
        // own, so earlier rows need not be undone.
        EXPECT_EQ(lines_of(save()).at(5 + row.band), row.line);
    }
}

TEST_F(StateSave, OutputGainGoesIntoTheTrailer) {
    flush(kOutputGainId, -6.25);
    EXPECT_EQ(lines_of(save()).at(15), "{\"plugin\":\"orvelkam\",\"aus\":-6.25}");
}

TEST_F(StateSave, SavingChangesNothing) {
    use_unusual_settings();
    const Settings before = settings();
    const std::string first = save();
    EXPECT_EQ(settings(), before);
    // The second save must equal the first byte for byte, which also covers whatever the
    // parameters do not show.
    EXPECT_EQ(save(), first);
}

// ---------------------------------------------------------------------------
// Round trips

using StateRoundTrip = StateTest;

TEST_F(StateRoundTrip, AnotherInstanceTakesEveryBandAndTheOutputGain) {
    use_unusual_settings();
    const std::string text = save();
    // A second instance on the same host starts with default settings, so what it reports
    // afterwards can only come from the text.
    std::unique_ptr<ClapPlugin> other = ClapPlugin::create(*plugin_factory(), host, kPluginId);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->init());
    ASSERT_TRUE(other->load_state(text));
    EXPECT_EQ(read_bands(*other), unusual_bands());
    EXPECT_EQ(param(*other, kOutputGainId), -6.5);
    OutputStream again;
    ASSERT_TRUE(other->save_state(again));
    // Saving again must give the same text, which proves that nothing is lost or rounded a second
    // time. The test activates neither instance, so the sample rate line matches as well.
    EXPECT_EQ(again.data(), text);
}

TEST_F(StateRoundTrip, NumbersComeBackWithSixSignificantDigits) {
    struct Row {
        clap_id id;
        double set;
        const char* written;
        double loaded;
    };
    // The loaded value is the written text read back, not the value set: 19999.99 has seven digits
    // and turns into 20000. Below 0.0001 the form changes to an exponent, so 0.00001 is written as
    // 1e-05 while -0.000123457 stays plain. The comma after 100 matters, since without it the
    // search would also find the 1000 of band 4.
    const Row rows[] = {
        {kQId, 0.70710678, "\"q\": 0.707107", 0.707107},
        {kFrequencyId, 1234.5678, "\"f\": 1234.57", 1234.57},
        {kGainId, -3.14159265, "\"db\": -3.14159", -3.14159},
        {band_param_id(1, kQ), 12.3456789, "\"q\": 12.3457", 12.3457},
        {band_param_id(1, kFrequency), 19999.99, "\"f\": 20000", 20000},
        {band_param_id(1, kFrequency), 100.0000001, "\"f\": 100,", 100},
        {band_param_id(1, kGain), 0.00001, "\"db\": 1e-05", 0.00001},
        {band_param_id(1, kGain), -0.000123456789, "\"db\": -0.000123457", -0.000123457},
        {band_param_id(1, kGain), 1e-7, "\"db\": 1e-07", 1e-7},
        {kOutputGainId, -0.123456789, "\"aus\":-0.123457}", -0.123457},
        {kOutputGainId, 11.9999999, "\"aus\":12}", 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        flush(row.id, row.set);
        const std::string text = save();
        EXPECT_NE(text.find(row.written), std::string::npos) << text;
        flush(row.id, 5);  // something else, so that the load has to bring the value back
        ASSERT_TRUE(plugin->load_state(text));
        // Exact comparison works because the literal and the saved text name the same decimal
        // number, which both convert to the nearest double.
        EXPECT_EQ(value(row.id), row.loaded);
    }
}

// The sign survives in the text, and a load has to accept it. The last check passes for either
// sign of zero, since -0.0 == 0.0.
TEST_F(StateRoundTrip, NegativeZeroIsWrittenAsMinusZero) {
    flush(band_param_id(0, kGain), -0.0);
    const std::string text = save();
    EXPECT_NE(text.find("\"db\": -0,"), std::string::npos) << text;
    ASSERT_TRUE(plugin->load_state(text));
    EXPECT_EQ(value(band_param_id(0, kGain)), 0.0);
}

// ---------------------------------------------------------------------------
// Loading: what a text changes

using StateLoad = StateTest;

TEST_F(StateLoad, DefaultStateRestoresDefaultBandsAllOnAndOutputGainZero) {
    // Starting from other settings means the load has to bring the defaults back, rather than
    // finding them already there.
    use_unusual_settings();
    ASSERT_TRUE(plugin->load_state(default_text()));
    EXPECT_EQ(read_bands(*plugin), new_instance_bands());
    EXPECT_EQ(value(kOutputGainId), 0.0);
}

TEST_F(StateLoad, OutputGainFromTheTrailer) {
    struct Row {
        const char* name;
        std::string trailer;  // appended to a text of three bands
        double aus;           // expected; the gain was -6.5 before
    };
    // Values outside -24 to 12 are moved to the nearer limit, infinity included, while
    // not-a-number leaves the gain alone. Text that is no number counts as 0 instead. The key must
    // be followed directly by its colon; blanks are allowed only after it.
    const Row rows[] = {
        {"no trailer keeps the gain", "", -6.5},
        {"a value in range", "\n{\"plugin\":\"orvelkam\",\"aus\":-3.5}", -3.5},
        {"20 is limited to 12", "\n{\"plugin\":\"orvelkam\",\"aus\":20}", 12},
        {"-30 is limited to -24", "\n{\"plugin\":\"orvelkam\",\"aus\":-30}", -24},
        {"no number reads as 0", "\n{\"plugin\":\"orvelkam\",\"aus\":\"laut\"}", 0},
        {"blanks after the colon are skipped", "\n{\"aus\":  \t7}", 7},
        {"a blank before the colon is no key", "\n{\"aus\" : 7}", -6.5},
        {"the first key wins", "\n{\"aus\":1}\n{\"aus\":2}", 1},
        {"not-a-number keeps the gain", "\n{\"plugin\":\"orvelkam\",\"aus\":nan}", -6.5},
        {"-nan keeps the gain", "\n{\"plugin\":\"orvelkam\",\"aus\":-nan}", -6.5},
        {"infinity is limited", "\n{\"plugin\":\"orvelkam\",\"aus\":-inf}", -24},
    };
    // Contains no "aus" itself, so the gain can come only from the trailer of the row.
    const std::string bands =
        "{\"art\": \"tanvik-entzerrung\", \"baender\": [{\"f\": 100}, {\"f\": 200}, {\"f\": 300}]}";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Sets the gain back to -6.5 for each row; otherwise a row expecting it to be kept would
        // see the result of the row before.
        use_unusual_settings();
        ASSERT_TRUE(plugin->load_state(bands + row.trailer));
        EXPECT_EQ(value(kOutputGainId), row.aus);
        EXPECT_EQ(value(band_param_id(0, kFrequency)), 100.0) << "the bands apply either way";
    }
}

// The browser equalizer writes the same shape; as a state it loads like one.
TEST_F(StateLoad, BrowserEqualizerFileLoadsAsAState) {
    // The first band has "q" before "db", so values must be found by key and not by position. The
    // extra keys "version" and "name" must not disturb the load.
    const std::string file = R"({
  "art": "tanvik-entzerrung",
  "version": 3,
  "name": "Stimme",
  "baender": [
    { "art": "hochpass", "f": 80, "q": 0.707, "db": 0, "ein": true },
    { "art": "tiefen", "f": 200, "db": -2.5, "q": 0.8, "ein": true },
    { "art": "glocke", "f": 3150, "db": 3, "q": 1.4, "ein": true },
    { "art": "kerbe", "f": 6300, "db": 0, "q": 12, "ein": false },
    { "art": "hoehen", "f": 12000, "db": 1.5, "q": 0.7, "ein": true }
  ]
})";
    use_unusual_settings();
    ASSERT_TRUE(plugin->load_state(file));
    const std::vector<BandValues> read = {{3, 80, 0, 0.707, true},
                                          {1, 200, -2.5, 0.8, true},
                                          {0, 3150, 3, 1.4, true},
                                          {5, 6300, 0, 12, false},
                                          {2, 12000, 1.5, 0.7, true}};
    // The file has five bands for eight places; bands_after supplies the expected content of all
    // eight.
    EXPECT_EQ(read_bands(*plugin), bands_after(read));
    EXPECT_EQ(value(kOutputGainId), -6.5) << "the file has no \"aus\"";

    // Replaces the closing brace so that "aus" sits inside the main object instead of in a
    // trailer. It must be found there too.
    ASSERT_TRUE(plugin->load_state(file.substr(0, file.size() - 1) + ", \"aus\": -2\n}"));
    EXPECT_EQ(value(kOutputGainId), -2.0);
}

TEST_F(StateLoad, LoadSwitchIsNotPartOfTheState) {
    // The rise to 0.7 requests an import, which the next call runs. If that import succeeded, the
    // bands would change and the comparison with the default text would fail.
    flush(kLoadSwitchId, 0.7);
    plugin->on_main_thread();  // the test profile holds no file: the import fails
    const std::string text = save();
    EXPECT_EQ(text, default_text());
    flush(kLoadSwitchId, 0.2);
    ASSERT_TRUE(plugin->load_state(text));
    // The switch must keep the value sent last, neither reset by the load nor taken from the time
    // of the save.
    EXPECT_EQ(value(kLoadSwitchId), 0.2);
}

// ---------------------------------------------------------------------------
// Streams

using StateStreams = StateTest;

TEST_F(StateStreams, WritesOfAtMostTenBytesReceiveTheWholeText) {
    use_unusual_settings();
    const std::string whole = save();
    OutputStream stream(OutputStream::Options{.max_per_write = 10});
    ASSERT_TRUE(plugin->save_state(stream));
    EXPECT_EQ(stream.data(), whole);
    // The length divided by 10, rounded up: 95 bytes need (95 + 9) / 10 = 10 calls. So every call
    // but the last must offer at least ten bytes, and none may follow once the text is out.
    EXPECT_EQ(stream.write_calls(), int((whole.size() + 9) / 10));
}

TEST_F(StateStreams, WriteBelowOneEndsTheSaveAtOnce) {
    struct Row {
        uint64_t fail_after;
        int64_t result;
        uint64_t max_per_write;
        int calls;  // the failing call is the last one: no retry
    };
    // With 10 bytes per call, ten calls deliver 100 bytes and the eleventh fails. With 30 per
    // call, the writes are 30, 30, 30 and 10, and the fifth fails. In the last row one call takes
    // all but the final byte and the second call fails. Zero counts as a failure just like a
    // negative result.
    const Row rows[] = {
        {0, 0, UINT64_MAX, 1},
        {0, -1, UINT64_MAX, 1},
        {100, 0, 10, 11},
        {100, -5, 30, 5},
        {default_text().size() - 1, 0, UINT64_MAX, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("fail after " + std::to_string(row.fail_after) + " with " +
                     std::to_string(row.result));
        OutputStream stream(OutputStream::Options{.max_per_write = row.max_per_write,
                                                  .fail_after = row.fail_after,
                                                  .fail_result = row.result});
        EXPECT_FALSE(plugin->save_state(stream));
        EXPECT_EQ(stream.write_calls(), row.calls);
        // The stream holds exactly the start of the text, so after a short write the save
        // continued at the right byte, without gaps or repeats.
        EXPECT_EQ(stream.data(), default_text().substr(0, row.fail_after));
    }
    EXPECT_EQ(save(), default_text()) << "a failed save changes nothing";
}

TEST_F(StateStreams, ReadsOfAnySizeLoadTheSame) {
    set_bands(*plugin, unusual_bands(), -6.5);
    // Long enough to need several reads of the plug-in's own buffer size.
    const std::string text = save() + "\n" + std::string(20000, ' ');
    // Single bytes split every key and number across reads; 8191 to 8193 lie just around a buffer
    // size of 8192, and UINT64_MAX sets no limit.
    for (uint64_t piece : {uint64_t(1), uint64_t(3), uint64_t(10), uint64_t(8191), uint64_t(8192),
                           uint64_t(8193), UINT64_MAX}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // Clears the result of the previous piece size, which would otherwise satisfy the checks
        // by itself.
        ASSERT_TRUE(plugin->load_state(default_text()));
        InputStream stream(text, InputStream::Options{.max_per_read = piece});
        ASSERT_TRUE(plugin->load_state(stream));
        // The load must read to the end of the stream, including the blanks after the trailer, and
        // not stop once the settings are complete.
        EXPECT_EQ(stream.delivered(), text.size());
        EXPECT_EQ(read_bands(*plugin), unusual_bands());
        EXPECT_EQ(value(kOutputGainId), -6.5);
    }
}

TEST_F(StateStreams, ReadFailingPartWayLeavesTheInstanceAsItWas) {
    const std::string good = state_text(new_instance_bands(), 0.0);
    // The last value delivers the whole text and then reports an error where the end should be.
    // Even then the load must fail, because only a clean end shows that the text is complete.
    for (uint64_t fail_after : {uint64_t(0), uint64_t(1), uint64_t(60), uint64_t(good.size() - 1),
                                uint64_t(good.size())}) {
        SCOPED_TRACE("read fails after " + std::to_string(fail_after) + " bytes");
        use_unusual_settings();
        const Settings before = settings();
        host.forget_calls();
        // Seven bytes per read let several reads succeed before the later failures: with 60 bytes,
        // eight full reads and one of 4 come first.
        InputStream stream(good, InputStream::Options{.max_per_read = 7, .fail_after = fail_after});
        EXPECT_FALSE(plugin->load_state(stream));
        EXPECT_EQ(settings(), before);
        // The host must not be asked to read values again when none has changed.
        EXPECT_TRUE(host.rescan_calls().empty());
    }
}

// Streams that claim more than they could have moved.
struct LyingStreams {
    std::string text;
    size_t position = 0;
    std::string written;
    // Both streams carry the address of this object, so it must not be copied or moved: the copy's
    // streams would still use the original's data.
    clap_istream_t in{this, &LyingStreams::read};
    clap_ostream_t out{this, &LyingStreams::write};

    static int64_t CLAP_ABI read(const clap_istream_t* s, void* buffer, uint64_t size) {
        auto& self = *static_cast<LyingStreams*>(s->ctx);
        // Copies no more than the buffer holds or the text has left; only the reported count is
        // false. At the end it returns an honest 0.
        const size_t n = std::min<size_t>(size, self.text.size() - self.position);
        if (n == 0) return 0;
        std::memcpy(buffer, self.text.data() + self.position, n);
        self.position += n;
        return int64_t(size) + 1;
    }
    static int64_t CLAP_ABI write(const clap_ostream_t* s, const void* buffer, uint64_t size) {
        auto& self = *static_cast<LyingStreams*>(s->ctx);
        // Takes all bytes offered, so the count one too high is the only thing wrong with the
        // write.
        self.written.append(static_cast<const char*>(buffer), size);
        return int64_t(size) + 1;
    }
};

TEST_F(StateStreams, ReadReportingMoreThanAskedFailsTheLoad) {
    use_unusual_settings();
    const Settings before = settings();
    LyingStreams streams;
    // Fills every read completely, so the text itself is whole and valid.
    streams.text = default_text() + std::string(3 * 8192, ' ');
    host.forget_calls();
    // Calls the extension directly, because the test needs its own C stream with a false count. A
    // loader that believed it would count a byte that was never delivered.
    EXPECT_FALSE(plugin->state()->load(plugin->clap(), &streams.in));
    EXPECT_EQ(settings(), before);
    EXPECT_TRUE(host.rescan_calls().empty());
}

TEST_F(StateStreams, WriteReportingMoreThanOfferedFailsTheSave) {
    LyingStreams streams;
    EXPECT_FALSE(plugin->state()->save(plugin->clap(), &streams.out));
}

#ifndef _WIN32
// A host stream that never ends must not take the host down with it: once memory
// runs out the load fails and the instance is as it was. Runs in a child process
// with a small address-space limit; sanitizers reserve too much for that.
TEST_F(StateStreams, EndlessStreamFailsCleanlyWhenMemoryRunsOut) {
    // A non-empty value means that this build uses a sanitizer.
    if (std::string(ORVELKAM_SANITIZE).size()) GTEST_SKIP() << "not under sanitizers";
    use_unusual_settings();
    const Settings before = settings();
    expect_clean_exit_in_memory_limited_child(
        [&] {
            // The lambda captures nothing, so it converts to the plain function pointer the stream
            // needs, and the context can stay null. It fills every request completely and never
            // reports an end, so the text grows until memory runs out.
            clap_istream_t endless{
                nullptr, [](const clap_istream_t*, void* buffer, uint64_t size) -> int64_t {
                    std::memset(buffer, ' ', size);
                    return int64_t(size);
                }};
            const bool loaded = plugin->state()->load(plugin->clap(), &endless);
            // These checks run in the child process, where a failed EXPECT would not reach the
            // parent's results. The exit code carries the outcome instead, with a number for each
            // fault.
            if (loaded) return 2;
            if (!(settings() == before)) return 3;
            return 0;
        },
        "2: the load succeeded, 3: settings changed");
}
#endif

// ---------------------------------------------------------------------------
// What the host is told

using StateRescan = StateTest;

TEST_F(StateRescan, SuccessfulLoadAsksForOneRescanOfValues) {
    host.forget_calls();
    ASSERT_TRUE(plugin->load_state(default_text()));
    // Comparing the whole list checks both the number of calls and the flags: one call, for values
    // and nothing else.
    EXPECT_EQ(host.rescan_calls(), std::vector<clap_param_rescan_flags>{CLAP_PARAM_RESCAN_VALUES});
}

TEST_F(StateRescan, RefusedTextAsksNothing) {
    host.forget_calls();
    EXPECT_FALSE(plugin->load_state("{\"baender\": [{\"f\": 100}]}"));
    // An empty stream is a refusal as well, not a state that restores the defaults.
    EXPECT_FALSE(plugin->load_state(""));
    EXPECT_TRUE(host.rescan_calls().empty());
}

TEST_F(StateRescan, SavingAsksNothing) {
    host.forget_calls();
    save();
    EXPECT_TRUE(host.rescan_calls().empty());
    // Saving does not even ask the host for an extension.
    EXPECT_TRUE(host.extension_queries().empty());
}

class StateWithoutHostParams : public StateTest {
protected:
    // Builds a host that does not offer the params extension, so there is nobody to ask for a
    // rescan. A load must not depend on it.
    StateWithoutHostParams() : StateTest(HostOptions{.params_extension = false}) {}
};

TEST_F(StateWithoutHostParams, LoadStillSucceedsAndApplies) {
    const std::string text = state_text(unusual_bands(), -6.5);
    EXPECT_TRUE(plugin->load_state(text));
    EXPECT_EQ(read_bands(*plugin), unusual_bands());
    EXPECT_EQ(value(kOutputGainId), -6.5);
    EXPECT_TRUE(host.rescan_calls().empty());
}

// ---------------------------------------------------------------------------
// Numbers in the text do not follow the process's locale

class StateLocale : public StateTest {
protected:
    // The locale belongs to the whole process, so without this reset the tests that run afterwards
    // would use German numbers. It also runs when the test was skipped.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
    bool use_german_numbers() {
        // The last is the name Windows' C runtime knows.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252"})
            if (std::setlocale(LC_ALL, name)) return true;
        return false;
    }
};

TEST_F(StateLocale, GermanNumericLocaleWritesAndReadsDecimalPoints) {
    const std::string expected = state_text(unusual_bands(), -6.5);  // in the C locale
    const std::string browser =
        "{\"art\": \"tanvik-entzerrung\", \"baender\": [{\"f\": 1234.5, \"db\": -3.5, \"q\": 0.7}]}"
        "{\"aus\":-1.5}";
    if (!use_german_numbers()) GTEST_SKIP() << "no German locale on this machine";
    char probe[16];
    // A locale can be accepted and still print a point; the test would then pass without having
    // checked anything.
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5") << "the locale does not use a decimal comma";

    set_bands(*plugin, unusual_bands(), -6.5);
    // A save that followed the locale would write -6,5 for the gain, and the commas would break
    // the text.
    EXPECT_EQ(save(), expected);
    ASSERT_TRUE(plugin->load_state(browser));
    // A reader that followed the locale would stop at the point and give 1234 instead of 1234.5.
    // The text names neither type nor switch, and the band is expected as type 0 and on.
    EXPECT_EQ(read_bands(*plugin)[0], (BandValues{0, 1234.5, -3.5, 0.7, true}));
    EXPECT_EQ(value(kOutputGainId), -1.5);
}

}  // namespace
}  // namespace orvelkam::test
