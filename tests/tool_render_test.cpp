// The orvelkam command: render, compared with the same processing through our host library,
// and its refusals.
#include <chrono>
#include <thread>

#include "tool_test.h"

namespace orvelkam::test {
namespace {

// ---------------------------------------------------------------------------
// Rendering

struct AudioSpec {
    // The rows fill these in this order, as in {kWavFloat, 48000, 2}. The format is a libsndfile
    // container and sample type joined with |, so one number names both.
    int format, rate, channels;
};

// One row describes the same settings twice: options go to the command line, and setup goes to
// reference(), which produces the samples to compare with. The two must be changed together. If a
// row gains a --set and its setup does not, the comparison fails although the program did what it
// was told.
struct RenderCase {
    const char* name;
    AudioSpec in;
    const char* out_name;
    int out_format;                    // what OUT must be
    std::vector<std::string> options;  // besides IN and OUT
    PluginSetup setup;                 // what the options mean, for the reference
};

// Half a step of an integer format's resolution; 0 for float, which must match bit for bit.
double half_step(int format) {
    // The mask drops the container, so 16-bit WAV, FLAC and AIFF share one tolerance. Full scale
    // is 1.0 and a 16-bit step is 1/32768, so rounding to the nearest step is off by at most
    // 0.5/32768, about 1.5e-5. For 24 bits it is about 6e-8.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return 0.5 / 32768;
    case SF_FORMAT_PCM_24: return 0.5 / 8388608;
    // Any sample type without a case above lands here too and must then match exactly. A row with
    // 8-bit output, for example, would need a case of its own first.
    default: return 0;
    }
}

// Each row is rendered by the program into a file and by reference() in this process, and the two
// are compared sample by sample. The input is read back from its file before it goes to
// reference(), so both sides start from the same values. What is left to differ is the rounding
// and dither of the output format, which the tolerance at the end of the loop allows for.
TEST_F(ToolTest, RenderEqualsTheSameProcessingThroughTheHostLibrary) {
    // The command gets the path of the equalization, while the reference gets its text. That is
    // why the rows put eq among the options and example into the setup.
    const std::string example = slurp(kExampleEqualization);
    const std::string& eq = kExampleEqualization;
    constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                  kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // clang-format off
  const std::vector<RenderCase> cases = {
      {"float WAV with the example equalization", {kWavFloat, 48000, 2}, "out.wav", kWavFloat,
       {"--eq", eq}, {example, {}}},
      {"16-bit FLAC stays 16-bit FLAC", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2}, "out.flac",
       SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {"--eq", eq}, {example, {}}},
      {"16-bit without dither rounds to the nearest step", {kWav16, 44100, 2}, "out.wav", kWav16,
       {"--no-dither", "--eq", eq}, {example, {}}},
      {"--bits 24 into FLAC", {kWav16, 44100, 2}, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
       {"--bits", "24", "--eq", eq}, {example, {}}},
      {"--bits f64 into WAV", {kWav16, 44100, 2}, "out.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
       {"--bits", "f64", "--eq", eq}, {example, {}}},
      {"--bits 16 from float", {kWavFloat, 48000, 2}, "out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
       {"--bits", "16", "--eq", eq}, {example, {}}},
      {"mono, with --set by German name and text", {kWav16, 22050, 1}, "out.wav", kWav16,
       {"--set", "Band 3 Verstärkung=+6 dB", "--set", "Band 1 Art=Hochpass", "--set", "Band 1 Frequenz=120"},
       {"", {{band_param_id(2, kGain), 6.0}, {band_param_id(0, kType), 3.0}, {band_param_id(0, kFrequency), 120.0}}}},
      {"--set after --eq wins", {kWavFloat, 96000, 2}, "out.wav", kWavFloat,
       {"--eq", eq, "--set", "Band 4 Güte=4", "--set", "Ausgang=-2.5 dB"},
       {example, {{band_param_id(3, kQ), 4.0}, {kOutputGainId, -2.5}}}},
      {"float into FLAC becomes 24-bit", {kWavFloat, 48000, 2}, "out.flac",
       SF_FORMAT_FLAC | SF_FORMAT_PCM_24, {"--eq", eq}, {example, {}}},
      {"no extension keeps the input's format", {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100, 2}, "out",
       SF_FORMAT_AIFF | SF_FORMAT_PCM_24, {"--eq", eq}, {example, {}}},
      {"--tail appends the plug-in's tail", {kWavFloat, 48000, 2}, "out.wav", kWavFloat,
       {"--tail", "--set", "Band 8 Güte=20", "--set", "Band 8 Verstärkung=12"},
       {"", {{band_param_id(7, kQ), 20.0}, {band_param_id(7, kGain), 12.0}}}},
  };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input's name has no extension, so its format has to be recognised from its contents.
        // The row that writes to "out" has no extension on either side and still expects 24-bit
        // AIFF.
        write_audio(file("in"), test_signal(c.in.rate, c.in.channels, 0.3), c.in.format);
        const Audio in = read_audio(file("in"));  // what the file holds after its own rounding
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path("in"), path(c.out_name)});
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;

        const Audio out = read_audio(file(c.out_name));
        // The reference has to append a tail exactly when the command does. The search is for the
        // bare word, so a row with --tail=1.5 would not be noticed here and would fail on the
        // length.
        const bool tail =
            std::find(c.options.begin(), c.options.end(), "--tail") != c.options.end();
        const Audio expected = reference(in, c.setup, tail);
        // This compares the whole format number, container and sample type together. A FLAC of the
        // wrong word length fails here even if its samples lie within the tolerance.
        EXPECT_EQ(out.format, c.out_format);
        EXPECT_EQ(out.rate, c.in.rate);
        EXPECT_EQ(out.channels, c.in.channels);
        // The loop below indexes both vectors with the same i, so unequal lengths have to end the
        // test here. Otherwise it would read past the end of the shorter one.
        ASSERT_EQ(out.samples.size(), expected.samples.size());
        size_t worst = 0;
        // Only the largest error and its position are kept, so a bad render gives one message and
        // not thousands. On a tie the first sample stays, because the comparison is strict.
        double worst_error = 0;
        for (size_t i = 0; i < out.samples.size(); ++i) {
            const double error =
                std::fabs(static_cast<double>(out.samples[i]) - expected.samples[i]);
            if (error > worst_error) worst_error = error, worst = i;
        }
        // 16-bit output is dithered unless told not to: up to one more step either way.
        const bool dithered =
            (c.out_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
            std::find(c.options.begin(), c.options.end(), "--no-dither") == c.options.end();
        // For dithered 16-bit output the limit is 3 × 0.5/32768, that is one and a half steps:
        // half a step for rounding and one for the dither. The factor 1 + 1e-9 forgives the
        // arithmetic of an error that sits exactly on the limit. For float output the product is 0
        // whatever the factors are, so one differing bit fails.
        EXPECT_LE(worst_error, half_step(c.out_format) * (dithered ? 3 : 1) * (1 + 1e-9))
            << "sample " << worst << ": " << out.samples[worst] << " vs "
            << expected.samples[worst];
        // Several rows write the same name. Without this a render that wrote nothing could be
        // judged by the file of the row before.
        fs::remove(file(c.out_name));
    }
}

// The plug-in takes a list without its "]", or without any band, as the format allows;
// the command says so, and the summary names what was applied.
TEST_F(ToolTest, AnEqualizationWithoutBandsOrCutOffIsReportedAndTheSummaryNamesIt) {
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The text stops right after the "[" of the list. Adding "]}" makes it complete, and leaving
    // that off gives the cut file that the first two rows need.
    const std::string head = R"({"v":1,"art":"tanvik-entzerrung","baender":[)";
    const std::string band = R"({"art":"glocke","f":100,"db":3})";
    const struct {
        const char* name;
        std::string text;
        const char* warns;  // empty: no warning
        // It is looked for directly after "; equalization ", so it pins the start of that part of
        // the summary. The semicolon in "1 band;" also catches a wrong plural.
        const char* summary;
    } cases[] = {
        // clang-format off
      {"cut off after the list opened", head, "no closing \"]\" (is the file cut off?); ORVELKAM read no band", "eq.json, 0 bands"},
      {"cut off after a band", head + band, "no closing \"]\" (is the file cut off?); ORVELKAM read 1 band", "eq.json, 1 band;"},
      {"an empty list", head + "]}", "holds no band; ORVELKAM switched all eight bands off", "eq.json, 0 bands"},
      {"three bands", head + band + "," + band + "," + band + "]}", "", "eq.json, 3 bands"},
      {"a named equalization", slurp(kExampleEqualization), "", "\"Beispiel: warm und klar\" (eq.json, 8 bands)"},
      {"a name with JSON escapes", R"({"name":"f\u00fcr \"Gesang\"","art":"tanvik-entzerrung","baender":[)" + band + "]}", "", "\"f\u00fcr \"Gesang\"\" (eq.json, 1 band)"},
      {"control characters in the name", "{\"name\":\"rot\\u001b[31m\x07\",\"art\":\"tanvik-entzerrung\",\"baender\":[" + band + "]}", "", "\"rot\\u001b[31m\\u0007\" (eq.json, 1 band)"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text("eq.json", c.text);
        const ToolRun run =
            run_tool({"render", "--eq", path("eq.json"), path("in.wav"), path("out.wav")});
        // A missing "]" or an empty list earns a warning but the render still succeeds. An
        // equalization that is refused exits with 5 instead, as the refusals at the end of these
        // tests show.
        EXPECT_EQ(run.code, 0) << run.err;
        if (std::string(c.warns).empty()) EXPECT_EQ(run.err.find("warning"), std::string::npos);
        else EXPECT_NE(run.err.find(c.warns), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::string("; equalization ") + c.summary), std::string::npos)
            << run.err;
    }
}

// A narrow low band rings far longer than the tail the plug-in reports; --tail=auto
// renders until it has rung out, --tail=SECONDS exactly as long as asked.
TEST_F(ToolTest, TailRingsOutOrLastsAsLongAsAsked) {
    // Float input gives float output, which is neither rounded to a grid nor dithered. That allows
    // the exact comparison at the end of the loop.
    write_audio(file("in.wav"), test_signal(48000, 2, 0.2), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Audio in = read_audio(file("in.wav"));
    // One cycle at 20 Hz lasts 50 ms, so the 4800 samples the plug-in reports, 0.1 s at 48 kHz,
    // cover just two cycles. With a Q of 30 the band is still swinging strongly by then.
    const std::vector<std::string> ringing = {"--set", "Band 1 Frequenz=20",
                                              "--set", "Band 1 Güte=30",
                                              "--set", "Band 1 Verstärkung=+12 dB"};
    // The same three settings as in ringing. Bands count from 1 in the parameter names and from 0
    // in band_param_id, so "Band 1" is index 0 here.
    const PluginSetup setup{"",
                            {{band_param_id(0, kFrequency), 20.0},
                             {band_param_id(0, kQ), 30.0},
                             {band_param_id(0, kGain), 12.0}}};
    const struct {
        std::vector<std::string> options;
        // The numbers are frames at 48 kHz: 1.5 s × 48000 = 72000, and 0.1 s = 4800.
        int64_t frames;  // appended; -1: until quiet
        bool ends_quiet;
        const char* says;  // in the summary
    } cases[] = {
        // what the plug-in reports: cut off while ringing
        {{"--tail"}, 4800, false, "; tail 4800 samples (0.10 s); "},
        {{"--tail=auto"}, -1, true, "; tail "},
        {{"--tail=1.5"}, 72000, false, "; tail 1.50 s; "},
        {{"--tail=0"}, 0, false, "; tail 0.00 s; "},
        {{"--tail", "auto"}, -1, true, "; tail "},  // getopt's way, a blank for "="
        {{"--tail", "1.5"}, 72000, false, "; tail 1.50 s; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), ringing.begin(), ringing.end());
        args.insert(args.end(), {path("in.wav"), path("out.wav")});
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio out = read_audio(file("out.wav"));
        // The number of frames past the input is the tail as it was really written. For
        // --tail=auto the program chooses it, so the same number is handed to reference() below:
        // the length is judged by the checks here, the contents by the comparison there.
        const int64_t appended = out.frames() - in.frames();
        if (c.frames >= 0) EXPECT_EQ(appended, c.frames);
        else EXPECT_GT(appended, 48000) << "rings for seconds";
        double last_peak = 0;  // of the last 100 ms
        // The last 9600 samples are 4800 stereo frames, or 100 ms at 48 kHz. The sizes are
        // unsigned, so the min keeps a shorter output from wrapping the start index round to a
        // huge number; such an output is then scanned from its beginning.
        for (size_t i = out.samples.size() - std::min<size_t>(out.samples.size(), 9600);
             i < out.samples.size(); ++i)
            last_peak = std::max(last_peak, std::fabs(static_cast<double>(out.samples[i])));
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        if (c.ends_quiet) {
            // A level of 1e-6 of full scale is 20 × log10(1e-6) = -120 dB.
            EXPECT_LT(last_peak, 1e-6) << "below -120 dBFS";
        } else if (c.frames == 4800) {
            // Here the last 100 ms are the whole tail, and a peak above 1e-3 (-60 dBFS) shows that
            // it was cut while still audible. The tails given in seconds have no level check, as
            // their length is the caller's choice.
            EXPECT_GT(last_peak, 1e-3) << "the plug-in's tail stops while it rings";
        }
        // And it is the plug-in's own processing of that much silence.
        const Audio expected = reference(in, setup, false, appended);
        ASSERT_EQ(out.samples.size(), expected.samples.size());
        // Every sample has to be equal, with no tolerance. This also shows that the tail was
        // processed in one run with the audio: a plug-in restarted at the end of the input would
        // have lost its ringing.
        EXPECT_TRUE(out.samples == expected.samples);
    }
    // A value that is neither a number nor "auto" is a usage error with exit code 2, not a tail of
    // 0 s.
    EXPECT_EQ(run_tool({"render", "--tail=soon", path("in.wav"), path("out2.wav")}).code, 2);
}

// With the default settings the plug-in passes audio unchanged, so integer files must
// come back bit for bit: any error of scale or rounding in reading or writing shows.
TEST_F(ToolTest, FlatRenderGivesIntegerFilesBackUnchanged) {
    const struct {
        const char* name;
        int format;
        const char* out_name;
    } cases[] = {
        {"16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav"},
        {"24-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.flac"},
        {"8-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "out.wav"},
        {"16-bit AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.aiff"},
        {"16-bit W64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "out.w64"},
        {"16-bit RF64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, "out.rf64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Audio signal = test_signal(44100, 2, 0.2);
        // Samples are interleaved, so 10 and 11 are the left and right of frame 5. The integer
        // range is lopsided (-32768 to 32767 for 16 bits), so a scale factor that differs between
        // reading and writing shows first at these two ends.
        signal.samples[10] = 1.0f;  // full scale both ways
        signal.samples[11] = -1.0f;
        write_audio(file("in"), signal, c.format);
        // No --no-dither is given, so the 16-bit rows also check that the default dither leaves
        // samples alone that already lie on the grid.
        const ToolRun run = run_tool({"render", path("in"), path(c.out_name)});
        ASSERT_EQ(run.code, 0) << run.err;
        // The two files are compared as integers. Reading them as float would bring in one more
        // conversion, and an error there could hide or imitate one of the program's.
        const std::vector<int> in = read_ints(file("in")), out = read_ints(file(c.out_name));
        ASSERT_EQ(in.size(), out.size());
        size_t differ = 0;
        // The comparison adds 0 or 1, so a failure tells how many samples changed. A handful
        // points to the full-scale pair, nearly all of them to a wrong scale.
        for (size_t i = 0; i < in.size(); ++i) differ += in[i] != out[i];
        EXPECT_EQ(differ, 0u) << "of " << in.size() << " samples";
        EXPECT_EQ(read_audio(file(c.out_name)).format, c.format);
        // Full-scale samples that come back unchanged must not be counted as clipped. The positive
        // limit in particular is easy to get wrong by one step.
        EXPECT_EQ(run.err.find("clipped"), std::string::npos) << "nothing clipped: " << run.err;
    }
}

// An input without audio gives a file without audio that readers take, in every format
// that can hold none; the one that cannot (Opus) is refused.
TEST_F(ToolTest, AnInputWithoutAudioGivesAReadableEmptyFile) {
    // The members are rate, channels, format and samples. The format stays 0 because write_audio
    // is told the file's format separately.
    write_audio(file("empty.wav"), Audio{48000, 2, 0, {}}, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const struct {
        const char* out_name;
        // No libsndfile container has the value 0, so it can mark the refused row without a field
        // of its own.
        int major;  // 0: refused with exit 4
    } cases[] = {
        {"out.wav", SF_FORMAT_WAV},   {"out.flac", SF_FORMAT_FLAC},
        {"out.aiff", SF_FORMAT_AIFF}, {"out.ogg", SF_FORMAT_OGG},
        {"out.caf", SF_FORMAT_CAF},   {"out.w64", SF_FORMAT_W64},
        {"out.rf64", SF_FORMAT_RF64}, {"out.au", SF_FORMAT_AU},
        {"out.mp3", SF_FORMAT_MPEG},  {"out.opus", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_name);
        const ToolRun run = run_tool({"render", "-q", path("empty.wav"), path(c.out_name)});
        if (c.major == 0) {
            EXPECT_EQ(run.code, 4) << run.err;
            EXPECT_NE(run.err.find("without audio"), std::string::npos) << run.err;
            // The refusal must come without leaving an empty or half-made file under OUT's name.
            EXPECT_FALSE(fs::exists(file(c.out_name)));
            continue;
        }
        EXPECT_EQ(run.code, 0) << run.err;
        const Audio out = read_audio(file(c.out_name));
        // Just the container is compared, because the sample type differs from format to format
        // and is not the point here. The rate below still has to be right: a header must carry it
        // even when no audio follows.
        EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.major);
        EXPECT_EQ(out.frames(), 0);
        EXPECT_EQ(out.rate, 48000);
    }
}

// Reading is independent of writing: MP3 in, any format out, and ".mp3" out.
TEST_F(ToolTest, Mp3GoesToAnyFormatAndAnyFormatToMp3) {
    constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    // The members are frames, rate, channels, format, sections and seekable. sf_format_check
    // returns 0 for a combination this build of the library cannot write, and then neither the
    // input nor the MP3 outputs could be made.
    SF_INFO check{0, 44100, 2, kMp3, 0, 0};
    if (!sf_format_check(&check)) GTEST_SKIP() << "this libsndfile has no MP3";
    write_audio(file("in.mp3"), test_signal(44100, 2, 0.5), kMp3);
    write_audio(file("in.wav"), test_signal(44100, 2, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // MP3 has no word length of its own to keep. WAV and AIFF therefore receive float, while FLAC,
    // which holds integers only, receives 24 bits.
    const struct {
        const char* in;
        const char* out;
        int format;
    } cases[] = {
        {"in.mp3", "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"in.mp3", "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"in.mp3", "out.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"in.mp3", "out.mp3", kMp3},
        {"in.wav", "out.mp3", kMp3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " to " + c.out);
        const ToolRun run = run_tool({"render", "-q", path(c.in), path(c.out)});
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio out = read_audio(file(c.out));
        EXPECT_EQ(out.format, c.format);
        // The input has 0.5 s, about 22050 frames, but MP3 works in fixed blocks and adds delay
        // and padding, so the exact count is not asked for. The bound of 14700 frames still
        // catches an output that is empty or badly cut.
        EXPECT_GT(out.frames(), 44100 / 3);
        fs::remove(file(c.out));
    }
}

// The level of the harmonics 2 … 10 of a tone on bin `bin` of an N-point transform, as a
// fraction of full scale (single-bin DFTs: the tone sits exactly on its bin).
double loudest_harmonic(const std::vector<float>& mono, size_t bin) {
    // The bins are exact only if the vector holds whole cycles of the tone, so the caller has to
    // pass the full N samples and nothing more. The tenth harmonic must also stay below N/2: with
    // bin 1365 it is 13650 of 32768. A higher one would fold back onto another frequency.
    const size_t n = mono.size();
    double loudest = 0;
    for (size_t h = 2; h <= 10; ++h) {
        double re = 0, im = 0;
        for (size_t i = 0; i < n; ++i) {
            // The remainder keeps the angle within one turn, so the cosine of a late sample is as
            // accurate as that of an early one. The product h × bin × i stays below 9e8 for the
            // values used here.
            const double phase = 2 * M_PI * static_cast<double>((h * bin * i) % n) / n;
            re += mono[i] * std::cos(phase);
            im -= mono[i] * std::sin(phase);
        }
        // A real tone splits evenly between a bin and its mirror image, so the sum is doubled.
        // Divided by n it gives the amplitude: a harmonic of height 1e-4 comes out as 1e-4.
        loudest = std::max(loudest, 2 * std::hypot(re, im) / n);
    }
    return loudest;
}

// Shortening words to 16 bits: TPDF dither turns the rounding's harmonics into noise, and
// leaves what the grid holds exactly untouched.
TEST_F(ToolTest, SixteenBitOutputIsDitheredUnlessTheGridHoldsTheSample) {
    // Bin 1365 of 65536 at 48 kHz is 1365 × 48000 / 65536 = 999.8 Hz. The tone completes exactly
    // 1365 cycles in the file, so it does not leak into the bins of its harmonics.
    constexpr size_t kN = 65536, kBin = 1365;  // about 1 kHz at 48 kHz
    Audio tone{48000, 1, 0, {}};
    // An amplitude of 1e-4 is about 3.3 steps of 16 bits. A tone this small is turned into a
    // coarse staircase by plain rounding, and the staircase repeats with the tone, which is what
    // makes harmonics.
    for (size_t i = 0; i < kN; ++i)
        tone.samples.push_back(static_cast<float>(
            1e-4 * std::sin(2 * M_PI * static_cast<double>((kBin * i) % kN) / kN)));  // -80 dBFS
    write_audio(file("tone.wav"), tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // -110 dBFS is about 3.2e-6 of full scale, a tenth of a 16-bit step (1/32768, about 3.1e-5).
    // Dither noise spreads over the bins and stays under it; the harmonics of plain rounding stand
    // above it.
    const double limit = std::pow(10.0, -110 / 20.0);
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool below_limit;
    } cases[] = {
        {"dithered", {}, true},
        {"rounded without dither", {"--no-dither"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"render", "-q", "--bits", "16", "--set", "Ausgang=-1 dB"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path("tone.wav"), path("out.wav")});
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio out = read_audio(file("out.wav"));
        // loudest_harmonic takes its length from the vector, so one sample more or less would move
        // the tone off its bin and make the measured level meaningless.
        ASSERT_EQ(out.samples.size(), kN);
        const double harmonic = loudest_harmonic(out.samples, kBin);
        // The row without dither is the counter-check: it has to exceed the limit. If the
        // measurement were blind to harmonics, the dithered row would pass for no good reason and
        // this one would fail.
        if (c.below_limit) EXPECT_LT(harmonic, limit) << 20 * std::log10(harmonic) << " dBFS";
        else EXPECT_GT(harmonic, limit) << 20 * std::log10(harmonic) << " dBFS";
    }
    // The same render twice gives the same bits.
    const ToolRun again = run_tool({"render", "-q", "--bits", "16", "--set", "Ausgang=-1 dB",
                                    path("tone.wav"), path("again.wav")});
    ASSERT_EQ(again.code, 0);
    const ToolRun once = run_tool({"render", "-q", "--bits", "16", "--set", "Ausgang=-1 dB",
                                   path("tone.wav"), path("once.wav")});
    // The dither must therefore not depend on the time, the process or the name of OUT, since the
    // two files differ in name. Whole files are compared, headers included.
    EXPECT_EQ(slurp(file("again.wav")), slurp(file("once.wav")));

    // Two kinds of refusal: 12 bits is no value that --bits knows, which is a usage error (2). The
    // other values are known but do not suit the container (4): FLAC holds no float, and Ogg
    // output takes no word length here.
    const struct {
        std::vector<std::string> options;
        const char* out;
        int code;
    } refusals[] = {
        {{"--bits", "12"}, "out.wav", 2},
        {{"--bits", "f32"}, "out.flac", 4},
        {{"--bits", "16"}, "out.ogg", 4},
    };
    for (const auto& r : refusals) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {path("tone.wav"), path(r.out)});
        EXPECT_EQ(run_tool(args).code, r.code) << r.options[1] << " " << r.out;
    }
}

// The vector paths the command and the plug-in pick at run time (AVX2 where the processor
// has it) write the bytes the SSE2 paths write: the same renders on an emulated processor
// without AVX (qemu-user's Nehalem) come out identical.
TEST_F(ToolTest, AProcessorWithoutAvx2RendersTheSameBytes) {
    // The shell's "command -v" returns 0 if the emulator is found, and its output is thrown away.
    // Without the emulator the test is skipped, not failed.
    if (std::system("command -v qemu-x86_64 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs qemu-x86_64 (Debian's qemu-user)";
    write_audio(file("stereo.wav"), test_signal(48000, 2, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("mono.wav"), test_signal(44100, 1, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* in;
        const char* out;
    } cases[] = {
        {"16-bit stereo, dithered", {"--eq", kExampleEqualization}, "stereo.wav", "s.wav"},
        {"16-bit stereo, flat", {}, "stereo.wav", "f.wav"},
        {"24-bit mono into 16 bits",
         {"--eq", kExampleEqualization, "--bits", "16"},
         "mono.wav",
         "m.wav"},
        {"16-bit stereo into FLAC", {"--eq", kExampleEqualization}, "stereo.wav", "s.flac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"render", "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path(c.in));
        // Both command lines are copies of the same arguments and get different names for OUT.
        // What else differs is the processor the program sees.
        std::vector<std::string> native = args, emulated = args;
        native.push_back(path(std::string("native-") + c.out));
        emulated.push_back(path(std::string("nehalem-") + c.out));
        const ToolRun here = run_tool(native);
        ASSERT_EQ(here.code, 0) << here.err;
        // The third argument is a launcher that is put in front of the program, here the emulator
        // with its processor model.
        const ToolRun there = run_tool(emulated, {}, {"qemu-x86_64", "-cpu", "Nehalem"});
        ASSERT_EQ(there.code, 0) << there.err;
        // Equal bytes are a stricter demand than equal sound. A vector path that adds in another
        // order or fuses a multiplication with an addition can differ in the last bit, and that is
        // enough to fail here.
        EXPECT_EQ(slurp(file(std::string("native-") + c.out)),
                  slurp(file(std::string("nehalem-") + c.out)));
    }
}

// "-" is standard input or output, through real pipes; standard output carries only audio.
TEST_F(ToolTest, StandardStreamsCarryAudioThroughPipes) {
    write_audio(file("in.wav"), test_signal(44100, 2, 0.3), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("in.flac"), test_signal(44100, 2, 0.3), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_audio(file("in.caf"), test_signal(44100, 2, 0.3), SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    // The three inputs hold the same signal, so this one count serves the rows that read FLAC as
    // well.
    const int64_t frames = read_audio(file("in.wav")).frames();
    // bash feeds the program from a pipe, or takes its standard output through one; the
    // program's exit code is the pipeline's.
    const std::vector<std::string> from_pipe = {"bash", "-c", "cat \"$0\" | \"$@\"",
                                                path("in.wav")};
    // With bash -c the first word after the script becomes $0 and the rest becomes "$@". So $0 is
    // the input file, and "$@" is the program with its arguments, which run_tool appends.
    const std::vector<std::string> flac_from_pipe = {"bash", "-c", "cat \"$0\" | \"$@\"",
                                                     path("in.flac")};
    const std::vector<std::string> caf_from_pipe = {"bash", "-c", "cat \"$0\" | \"$@\"",
                                                    path("in.caf")};
    // A pipeline normally returns the code of its last command, which here is cat and would hide a
    // refusal. With pipefail the program's code comes through. The launchers that feed the program
    // need no such setting, as the program comes last in them.
    const std::vector<std::string> into_pipe = {
        "bash", "-c", "set -o pipefail; \"$@\" | cat > \"$0\"", path("piped")};
    // The same through a socket: the program's standard output is one end of a socket pair.
    const std::vector<std::string> into_socket = {"python3", "-c", R"(
import socket, subprocess, sys
ours, theirs = socket.socketpair()
program = subprocess.Popen(sys.argv[2:], stdout=theirs)
theirs.close()
with open(sys.argv[1], "wb") as out:
    while data := ours.recv(65536):
        out.write(data)
sys.exit(program.wait())
)",
                                                  path("piped")};
    const struct {
        const char* name;
        // The Python launcher closes its own copy of the program's end of the socket pair. If it
        // kept that open, recv would never report the end of the data and the test would hang
        // after the program had finished.
        std::vector<std::string> launcher;
        std::vector<std::string> args;
        int code;
        const char* result;  // the file that must hold the whole render
        const char* says;
    } cases[] = {
        // clang-format off
      {"IN from a pipe", from_pipe, {"render", "-", path("out.wav")}, 0, "out.wav", "out.wav: 0.30 s"},
      {"OUT into a pipe, FLAC", {into_pipe}, {"render", path("in.wav"), "-", "--format", "flac"}, 0, "piped", "standard output: 0.30 s"},
      {"OUT into a pipe, AU", {into_pipe}, {"render", path("in.wav"), "-", "--format", "au"}, 0, "piped", "standard output"},
      {"FLAC from a pipe", flac_from_pipe, {"render", "-", path("out.wav")}, 0, "out.wav", "out.wav: 0.30 s"},
      {"CAF is no pipe format", caf_from_pipe, {"render", "-", path("out.wav")}, 4, "", "but not CAF"},
      {"WAV cannot go into a pipe", {into_pipe}, {"render", path("in.wav"), "-", "--format", "wav"}, 4, "", "a pipe, FIFO or socket"},
      {"/dev/stdout into a pipe is written through", {into_pipe}, {"render", path("in.wav"), "/dev/stdout", "--format", "flac"}, 0, "piped", "/dev/stdout: 0.30 s"},
      {"/dev/stdout into a socket is written through", {into_socket}, {"render", path("in.wav"), "/dev/stdout", "--format", "flac"}, 0, "piped", "/dev/stdout: 0.30 s"},
      {"/dev/stdout into a pipe cannot take WAV", {into_pipe}, {"render", path("in.wav"), "/dev/stdout", "--format", "wav"}, 4, "", "a pipe, FIFO or socket"},
      {"OUT \"-\" needs --format", {}, {"render", path("in.wav"), "-"}, 2, "", "needs --format"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args, {}, c.launcher);
        EXPECT_EQ(run.code, c.code) << run.err;
        // The launchers redirect standard output alone, so messages still arrive here on standard
        // error, even when the audio leaves through a pipe or socket.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        if (c.code != 0) continue;
        const Audio out = read_audio(file(c.result));
        // A frame count equal to the input's shows that no block was lost at the end of the
        // stream, where a pipe closed too early would cut it.
        EXPECT_EQ(out.frames(), frames);
        // Whole: the program reads it back without a read error.
        EXPECT_EQ(run_tool({"render", "-q", path(c.result), path("check.wav")}).code, 0);
        fs::remove(file(c.result));
    }
}

// IN... OUTDIR/: each file under its own name; one failure does not stop the others.
TEST_F(ToolTest, SeveralInputsGoIntoAFolderUnderTheirOwnNames) {
    write_audio(file("a.wav"), test_signal(44100, 2, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("b.flac"), test_signal(48000, 1, 0.3), SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    fs::create_directories(file("sub"));
    // It shares its name with the a.wav above on purpose: put into one folder the two would
    // collide, which the row about two inputs of one name needs.
    write_audio(file("sub/a.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("sub/b.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The trailing slash says that the last argument is a folder. The row with --format has a
    // single input, and without the slash it would look like a plain IN and OUT.
    const std::string out = path("out") + "/";
    const struct {
        const char* name;
        std::vector<std::string> args;
        // A missing input gives 3 but the other files are still written. A clash of names (2) or
        // an output that is really an input (9) is found before the first render, so in those rows
        // even the harmless files are not written.
        int code;
        // Links made beforehand are listed as well. The two rows with links expect exactly the
        // link that was put there, and no file for the other input.
        std::vector<std::string> written;  // in out/, sorted
        std::vector<std::string> says;
        // The targets are relative to out/, so "../a.wav" is the input in the test's own folder.
        // Writing through such a link would destroy an input that another job reads, or is still
        // to read. The default lets the other rows leave the field out.
        std::vector<std::pair<std::string, std::string>> links = {};  // made in out/ first
    } cases[] = {
        // clang-format off
      {"two files", {"render", path("a.wav"), path("b.flac"), out}, 0, {"a.wav", "b.flac"},
       {path("out") + "/a.wav: 0.20 s", path("out") + "/b.flac: 0.30 s"}},
      {"a missing file in the middle", {"render", path("a.wav"), path("missing.wav"), path("b.flac"), out}, 3,
       {"a.wav", "b.flac"}, {"no such file: " + path("missing.wav"), "/b.flac: 0.30 s"}},
      {"--format names the extension", {"render", "--format", "flac", path("a.wav"), out}, 0, {"a.flac"}, {"/a.flac: 0.20 s"}},
      {"two inputs of one name", {"render", path("a.wav"), path("sub/a.wav"), out}, 2, {}, {"would both be written as"}},
      {"the folder must exist", {"render", path("a.wav"), path("b.flac"), path("nowhere") + "/"}, 9, {}, {"does not exist"}},
      {"OUTDIR is a plain file", {"render", path("a.wav"), path("b.flac"), path("b.flac")}, 9, {}, {path("b.flac") + " is a file, not a folder"}},
      {"OUTDIR/ is a plain file", {"render", path("a.wav"), path("b.flac") + "/"}, 9, {}, {path("b.flac") + " is a file, not a folder"}},
      {"an output is a link to another job's input", {"render", path("a.wav"), path("b.flac"), out}, 9, {"b.flac"},
       {"OUT " + path("out") + "/b.flac names the same file as IN (" + path("a.wav") + ")", "nothing was written"}, {{"b.flac", "../a.wav"}}},
      {"an output is a link to a later job's input", {"render", path("a.wav"), path("sub/b.wav"), out}, 9, {"a.wav"},
       {"names the same file as IN (" + path("sub/b.wav") + ")", "nothing was written"}, {{"a.wav", "../sub/b.wav"}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty folder. remove_all deletes a link itself and does not
        // follow it, so the inputs the links point to survive.
        fs::remove_all(file("out"));
        fs::create_directories(file("out"));
        for (const auto& [name, target] : c.links) fs::create_symlink(target, file("out") / name);
        const std::string a_bytes = slurp(file("a.wav")), b_bytes = slurp(file("sub/b.wav"));
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(slurp(file("a.wav")), a_bytes) << "an input was overwritten";
        EXPECT_EQ(slurp(file("sub/b.wav")), b_bytes) << "an input was overwritten";
        EXPECT_EQ(run.code, c.code) << run.err;
        for (const auto& part : c.says) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file("out")))
            names.push_back(e.path().filename().string());
        // A folder is listed in no particular order, so the names are sorted to match the sorted
        // lists of the rows.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.written);
        // In a row with links the names in out/ lead back to the inputs, so reading them would say
        // nothing about what the program wrote.
        if (c.links.empty())
            for (const auto& n : names) EXPECT_GT(read_audio(file("out") / n).frames(), 0) << n;
    }
}

// The summary goes to standard error, so that standard output can carry audio.
TEST_F(ToolTest, RenderEndsWithOneSummaryLineAndNoProgressBarWhenNotATerminal) {
    write_audio(file("in.wav"), test_signal(48000, 2, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const ToolRun run =
        run_tool({"render", "--eq", kExampleEqualization, path("in.wav"), path("out.flac")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const auto lines = lines_of(run.err);
    // Exactly one line means that no progress display and no warning came with the summary.
    // Standard error is captured here and is not a terminal.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    for (const char* part : {"0.50 s", "48000 Hz", "stereo", "peak in ", "dBFS, out ", "real time"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in: " << lines[0];

    const ToolRun quiet = run_tool({"render", "-q", path("in.wav"), path("out2.wav")});
    EXPECT_EQ(quiet.code, 0);
    // The two texts are joined so that one check covers both streams: -q on a render without
    // warnings prints nothing at all.
    EXPECT_EQ(quiet.out + quiet.err, "");
}

// The summary's speed is of the seconds rendered, tail included; an hour reads h:mm:ss.
TEST_F(ToolTest, SummaryCountsTheSecondsRenderedAndReadsHoursAsHours) {
    // The low rate and single channel keep the long case affordable: 3600.1 s × 8000 Hz is about
    // 29 million samples.
    write_audio(file("in.wav"), test_signal(8000, 1, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const struct {
        const char* tail;
        // The tail plus the 0.1 s of input. Dividing by the input alone would give a speed
        // hundreds of times too low.
        double rendered;
        const char* duration;
    } cases[] = {
        {"--tail=30", 30.1, "out.flac: 30.10 s at 8000 Hz"},
        {"--tail=3600", 3600.1, "out.flac: 1:00:00.1 at 8000 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        const auto started = std::chrono::steady_clock::now();
        const ToolRun run = run_tool({"render", c.tail, path("in.wav"), path("out.flac")});
        // The clock runs around the whole call, start-up included, so it gives a lower bound for
        // the speed. If the hour took 2 s here, the program must claim at least floor(3600.1 / 2)
        // = 1800. Counting the input alone it would claim 0.05.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.err.find(c.duration), std::string::npos) << run.err;
        const size_t x = run.err.rfind("x real time");
        ASSERT_NE(x, std::string::npos) << run.err;
        // The number stands between the last blank before the marker and the "x". For "at 1800x
        // real time" the search backwards stops at the blank after "at", and atof reads 1800 and
        // halts at the "x".
        const double speed = std::atof(run.err.c_str() + run.err.rfind(' ', x) + 1);
        // The program's own time is less than ours around it.
        EXPECT_GE(speed, std::floor(c.rendered / wall)) << run.err;
    }
}

// A FLAC that does not say its length (written into a pipe) shows the time rendered, no
// invented total; one that says it shows the bar.
TEST_F(ToolTest, ProgressShowsNoTotalWhenTheLengthIsUnknown) {
    write_audio(file("known.flac"), test_signal(8000, 1, 12), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string bytes = slurp(file("known.flac"));
    // STREAMINFO's total sample count: the low 36 bits of the 8 bytes at offset 18.
    bytes[21] = static_cast<char>(bytes[21] & 0xF0);
    // Byte 21 holds the top four bits of the count in its lower half, and bytes 22 to 25 hold the
    // other 32. Its upper half belongs to the bits per sample and must stay, hence the mask above.
    // The 96000 samples of this file become 0, which in FLAC means that the length is unknown.
    for (int i = 22; i < 26; ++i) bytes[i] = 0;
    write_text("stream.flac", bytes);
    const struct {
        const char* in;
        // The texts under never are signs of a made-up total: a percentage, a number that
        // overflowed, or the blank-slash-blank between time and total.
        std::vector<std::string> shows, never;
    } cases[] = {
        {"stream.flac", {"rendered"}, {"%", "-2147483648", " / "}},
        {"known.flac", {"100%", "12.00 s / 12.00 s"}, {"rendered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The program shows its progress on a terminal only, so it gets a pseudo-terminal as
        // standard error. O_NOCTTY keeps this from becoming the controlling terminal of the test
        // itself.
        const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
        // The other side cannot be opened until it has been granted and unlocked, so both calls
        // come before the program is started.
        ASSERT_EQ(grantpt(terminal), 0);
        ASSERT_EQ(unlockpt(terminal), 0);
        // ptsname returns a pointer to storage it may use again, so the name is copied at once.
        const std::string side = ptsname(terminal);
        std::string seen;
        // The terminal has to be emptied while the program runs: its buffer is small, and a
        // program that fills it would block and never exit. The thread alone writes to seen until
        // it is joined, and the checks read it after that.
        std::thread reader([&] {
            char buffer[4096];
            // On Linux a read fails with an error, not with 0, once the other side has been closed
            // by its last user. The test for > 0 ends the loop in both cases.
            for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
                seen.append(buffer, static_cast<size_t>(n));
        });
        // Twelve seconds: the bar shows from ten on.
        const pid_t pid =
            start_tool({"render", path(c.in), path("out.wav")}, {}, path("stdout"), side);
        EXPECT_EQ(wait_for(pid), 0);
        // The reader ends when the last writer of the terminal's other side has gone.
        reader.join();
        // Closing comes after the join, because the reader uses this descriptor until its loop
        // ends.
        close(terminal);
        for (const auto& part : c.shows) EXPECT_NE(seen.find(part), std::string::npos) << seen;
        for (const auto& part : c.never) EXPECT_EQ(seen.find(part), std::string::npos) << seen;
    }
}

// The advice starts from the output gain in use and stays inside its range; where the
// output gain alone cannot take the overshoot away, it says so.
TEST_F(ToolTest, ClipAdviceStartsFromTheOutputGainInUse) {
    Audio loud = test_signal(48000, 2, 0.2);
    for (float& v : loud.samples) v *= 3;
    write_audio(file("in.wav"), loud, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<std::string> stacked;
    // Eight bells at the same frequency add up to 8 × 24 = 192 dB at 1000 Hz. The output gain goes
    // down to -24 dB, so it cannot undo that.
    for (int b = 1; b <= 8; ++b)
        for (const std::string& setting :
             {" Frequenz=1000", " Verstärkung=+24 dB", " Güte=30", " Art=Glocke"})
            stacked.insert(stacked.end(), {"--set", "Band " + std::to_string(b) + setting});
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool output_gain_can;
    } cases[] = {
        {"from 0 dB",
         {"--set", "Band 5 Frequenz=1234", "--set", "Band 5 Verstärkung=+12 dB"},
         true},
        {"from +12 dB", {"--set", "Ausgang=+12 dB"}, true},
        {"eight stacked bells", stacked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // -q silences the summary but not the warnings. That lets the last check of the loop
        // demand a standard error that is completely empty.
        std::vector<std::string> args = {"render", "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The file names go into a copy. args itself stays without them, because the advice has to
        // be added later in front of the files.
        const ToolRun run = run_tool([&] {
            auto a = args;
            a.insert(a.end(), {path("in.wav"), path("out.wav")});
            return a;
        }());
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.err.find("samples clipped in " + path("out.wav")), std::string::npos)
            << run.err;
        if (!c.output_gain_can) {
            EXPECT_NE(run.err.find("the output gain alone cannot"), std::string::npos) << run.err;
            // Even where the gain cannot cure the clipping, the advice names the lowest value the
            // parameter accepts and not one outside its range.
            EXPECT_NE(run.err.find("Ausgang=-24.0 dB"), std::string::npos) << run.err;
            continue;
        }
        const std::string marker = "--set \"Ausgang=";
        const size_t at = run.err.find(marker);
        ASSERT_NE(at, std::string::npos) << run.err;
        // The text between the marker and the next quote is taken over as it stands. From --set
        // "Ausgang=-3.5 dB" it yields "Ausgang=-3.5 dB", so the check covers advice that a user
        // can paste unchanged.
        const std::string advice =
            "Ausgang=" + run.err.substr(at + marker.size(),
                                        run.err.find('"', at + marker.size()) - at - marker.size());
        // The advice taken: no more clipping.
        args.insert(args.end(), {"--set", advice, path("in.wav"), path("advised.wav")});
        // In the row that starts from +12 dB the command now has two settings for Ausgang, and the
        // later one has to win. Advice reckoned from 0 dB would be 12 dB off here, since it
        // replaces the setting in use and is not added to it.
        const ToolRun advised = run_tool(args);
        EXPECT_EQ(advised.code, 0) << advised.err;
        EXPECT_EQ(advised.err, "") << advice;
    }
}

TEST_F(ToolTest, ClippingIsCountedOnlyForIntegerOutput) {
    // +12 dB around 1234 Hz drives the test signal past full scale.
    const PluginSetup boost{
        "", {{band_param_id(4, kFrequency), 1234.0}, {band_param_id(4, kGain), 12.0}}};
    const std::vector<std::string> options = {"--set", "Band 5 Frequenz=1234", "--set",
                                              "Band 5 Verstärkung=+12 dB"};
    Audio loud = test_signal(48000, 2, 0.2);
    for (float& v : loud.samples) v *= 3;
    write_audio(file("in.wav"), loud, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The reference runs on the file as read back, since the 16-bit input has already been limited
    // to full scale. Using loud directly would count samples the program never saw.
    const Audio expected = reference(read_audio(file("in.wav")), boost, false);
    size_t over = 0;
    // The limits are lopsided: +1.0 gives 32768 and counts as clipped, -1.0 gives -32768 and does
    // not. The value is rounded before the comparison, so 0.99998 (32767.3) still fits. Samples
    // are counted, not frames, so a stereo frame can count twice.
    for (float v : expected.samples)
        over += std::nearbyint(v * 32768.0) > 32767 || std::nearbyint(v * 32768.0) < -32768;
    // If nothing went over, the rows that expect a warning would look for "0 samples clipped" and
    // fail for a misleading reason.
    ASSERT_GT(over, 0u);

    const struct {
        const char* out_name;
        bool warns;
    } cases[] = {{"out16.wav", true}, {"out16.flac", true}, {"float.caf", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_name);
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), options.begin(), options.end());
        // OUT takes over the input's word length, so the 16-bit input would give a 16-bit CAF and
        // clip. The same samples are stored as float first, which leads to float output.
        if (std::string(c.out_name) == "float.caf") {
            write_audio(file("in-float.wav"), read_audio(file("in.wav")),
                        SF_FORMAT_WAV | SF_FORMAT_FLOAT);
            args.push_back(path("in-float.wav"));
        } else {
            args.push_back(path("in.wav"));
        }
        args.push_back(path(c.out_name));
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        if (c.warns) {
            EXPECT_NE(run.err.find("warning: " + std::to_string(over) + " samples clipped"),
                      std::string::npos)
                << run.err;
        } else {
            // Float holds values beyond 1.0 without loss, so the same overshoot is no reason for a
            // warning here.
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals: each its own exit code, and nothing left behind.

TEST_F(ToolTest, RefusalsHaveTheirOwnExitCodesAndLeaveNoFile) {
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("three.wav"), test_signal(44100, 3, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("notes.txt", "not audio at all\n");
    // A band list that is well formed but lacks the top-level "art" with its fixed value. It must
    // be refused as a whole, not taken as an equalization of one band.
    write_text("no-marker.json", "{\"baender\": [{\"art\": \"glocke\", \"f\": 100}]}");
    // The first band is complete and the text ends inside a string of the second, which is why the
    // message has to name band 2. A list that merely lacks its "]" after a whole band is accepted
    // with a warning instead.
    write_text("cut.json",
               "{\"art\": \"tanvik-entzerrung\", \"baender\": [{\"f\": 100}, {\"art\": \"gl");
    // Rows with this file as OUT show that a refusal does not touch a result that was there
    // before. Rows with out.wav show that none is created.
    write_text("old.wav", "the previous result");  // an OUT that exists already
    fs::create_directories(file("sub"));
    const std::string in_bytes = slurp(file("in.wav"));

    const std::string in = path("in.wav"), out = path("out.wav"), old = path("old.wav");
    const struct {
        const char* name;
        // The rows group the codes like this: 2 for wrong usage, 3 for an input that cannot be
        // read, 4 for a format, 5 for the equalization, 6 for a parameter's name, 7 for its value,
        // 8 for the plug-in and 9 for the output. Scripts can tell the cases apart by them, so a
        // new refusal should join the group it fits.
        int code;
        const char* says;
        std::vector<std::string> args;
    } cases[] = {
        // clang-format off
      {"missing input", 3, "no such file", {"render", path("missing.wav"), out}},
      {"input is a folder", 3, "folder", {"render", path("sub"), out}},
      {"input is not audio", 4, "not in an audio format", {"render", path("notes.txt"), out}},
      {"three channels", 4, "3 channels", {"render", path("three.wav"), out}},
      {"output format unknown", 4, "cannot write \".xyz\"", {"render", in, path("out.xyz")}},
      {"Opus at 44.1 kHz", 4, "Opus", {"render", in, path("out.opus")}},
      {"equalization missing", 3, "cannot read the equalization", {"render", "--eq", path("none.json"), in, old}},
      {"equalization refused", 5, "refused the equalization", {"render", "--eq", path("no-marker.json"), in, old}},
      {"equalization cut inside a band", 5, "cut.json: it ends inside band 2 (is the file cut off?)", {"render", "--eq", path("cut.json"), in, old}},
      {"unknown parameter", 6, "no parameter \"Band 9 Verstärkung\"", {"render", "--set", "Band 9 Verstärkung=3", in, old}},
      {"misspelt parameter", 6, "did you mean \"Band 3 Verstärkung\"", {"render", "--set", "Band 3 Verstarkung=3", in, out}},
      {"misspelt type", 7, "Hochpass", {"render", "--set", "Band 1 Art=Hochpas", in, old}},
      {"gain as a word", 7, "cannot read \"laut\"", {"render", "--set", "Ausgang=laut", in, out}},
      {"--set without =", 2, "NAME=TEXT", {"render", "--set", "Ausgang", in, out}},
      {"unknown option", 2, "unknown option --loud", {"render", "--loud", in, out}},
      {"one file only", 2, "needs IN and OUT", {"render", in}},
      {"block size zero", 2, "--block", {"render", "--block", "0", in, out}},
      {"no such plug-in", 8, "no plug-in file", {"render", "--plugin", path("nowhere.clap"), in, out}},
      {"plug-in is not a module", 8, "cannot load", {"render", "--plugin", path("notes.txt"), in, out}},
      {"OUT is IN", 9, "same file as IN", {"render", in, in}},
      {"OUT is IN by another name", 9, "same file as IN", {"render", in, path("sub") + "/../in.wav"}},
      {"OUT is a folder", 9, "is a folder", {"render", in, path("sub")}},
      {"OUT's folder is missing", 9, "cannot write into", {"render", in, path("nofolder") + "/out.wav"}},
      {"curve in an unknown picture format", 4, ".png or .svg", {"curve", path("curve.jpg")}},
      {"curve with nothing to write", 2, "needs a picture file", {"curve"}},
      {"curve with a refused equalization", 5, "refused", {"curve", "--eq", path("no-marker.json"), path("c.png")}},
      {"unknown command", 2, "unknown command", {"play", in}},
        // clang-format on
    };
    // Taken once for the whole loop, since no row may change the folder. If one does, the rows
    // after it fail as well, and the first failure is the one to look at.
    const std::vector<std::string> before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Messages belong on standard error even when the command fails. A caller that pipes
        // standard output must not receive error text as data.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(listing(), before) << "a file was left behind or removed";
        EXPECT_EQ(slurp(file("old.wav")), "the previous result");
        // Two rows name the input itself as OUT, once directly and once through sub/../. A program
        // that opened OUT before comparing the two would have emptied the input by now.
        EXPECT_EQ(slurp(file("in.wav")), in_bytes);
    }
}

}  // namespace
}  // namespace orvelkam::test
