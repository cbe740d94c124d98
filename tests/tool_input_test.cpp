// The orvelkam command: what it reads is the whole input, or it says why not. MP3 in full,
// long streams through pipes, the length a header promises, chained Ogg, --eq -.
#include <pty.h>

#include "tool_test.h"

namespace orvelkam::test {
namespace {

// A command line of its own, for fixtures made by sox and ffmpeg.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Single quotes keep spaces and most special characters from the shell. The path itself must not
// contain a single quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs the program with standard input from `command`'s output, through a real pipe.
ToolRun run_from(const std::string& command, const std::vector<std::string>& args) {
    // The "-" fills $0, so "$@" is exactly the program with its arguments. With pipefail the
    // status is that of the rightmost command that failed: a refusal by the program keeps its own
    // code even if the producer dies of a broken pipe, and a failing producer is noticed when the
    // program succeeds.
    return run_tool(args, {}, {"bash", "-c", "set -o pipefail; " + command + " | \"$@\"", "-"});
}

// ---------------------------------------------------------------------------
// Headers made by hand

std::string le(uint64_t value, int bytes) {
    // Writes the lowest byte first: le(18, 4) gives 12 00 00 00 in hex. The cast keeps the low 8
    // bits of each shifted value. At most 8 bytes may be asked for, as a shift by 64 or more is
    // undefined.
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}
// The same bytes as le in reverse order, highest first, for the AU header.
std::string be(uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// 16-bit stereo PCM at 48 kHz, 1000 frames of a ramp.
constexpr int kFrames = 1000;
// The loop counts samples, two per frame, so 1000 frames give 2000 samples and 4000 bytes. The
// values run from -3000 to 1999 * 7 - 3000 = 10993 and fit 16 bits. Negative ones wrap to two's
// complement: -3000 becomes 0xF448 and is stored as 48 F4.
std::string pcm_frames(int frames = kFrames) {
    std::string out;
    for (int i = 0; i < frames * 2; ++i) out += le(static_cast<uint16_t>(i * 7 - 3000), 2);
    return out;
}
// The fields add up to 16 bytes. The byte rate stays 192000, which is 48000 * 4, even when another
// rate is passed, so the cases with an odd rate change that one field alone.
std::string fmt_body(int codec = 1, uint32_t rate = 48000) {
    return le(codec, 2) + le(2, 2) + le(rate, 4) + le(192000, 4) + le(4, 2) + le(16, 2);
}
// A negative size means the true length of the body. Any other value is written as it stands,
// which lets a header promise more or less than follows. A body of odd length gets a padding byte
// that the size does not count, as RIFF requires.
std::string chunk(const std::string& id, const std::string& body, int64_t size = -1) {
    return id + le(size < 0 ? body.size() : static_cast<uint64_t>(size), 4) + body +
           (body.size() % 2 ? std::string(1, '\0') : "");
}
// The stated size covers "WAVE" and the chunks, hence the 4. With a 16-byte fmt chunk the audio
// starts at 12 + 24 + 8 = 44, the offset that the cut cases below rely on.
std::string riff(const std::string& chunks, int64_t size = -1) {
    return "RIFF" + le(size < 0 ? chunks.size() + 4 : static_cast<uint64_t>(size), 4) + "WAVE" +
           chunks;
}
// The 32-bit size fields hold 0xFFFFFFFF, which sends the reader to the 64-bit sizes in ds64. Its
// body is 8 + 8 + 8 + 4 = 28 bytes, the last 4 being an empty table. The three sizes are written
// as given and need not match the audio.
std::string rf64(uint64_t riff_size, uint64_t data_size, uint64_t samples,
                 const std::string& audio) {
    const std::string ds64 =
        "ds64" + le(28, 4) + le(riff_size, 8) + le(data_size, 8) + le(samples, 8) + le(0, 4);
    return "RF64" + le(0xFFFFFFFF, 4) + "WAVE" + ds64 + chunk("fmt ", fmt_body()) + "data" +
           le(0xFFFFFFFF, 4) + audio;
}
// An identifier is 16 bytes: the four letters and a tail of 12. "riff" has a tail of its own, the
// other names share one. The explicit length of 12 is needed because both tails contain zero
// bytes, at which a plain literal would be cut short.
std::string w64_guid(const std::string& name) {
    if (name == "riff")
        return "riff" + std::string("\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 12);
    return name + std::string("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);
}
// Sizes in W64 include the chunk's own header of 16 + 8 = 24 bytes, so the 16-byte fmt body is
// stated as 40. Only the data chunk repeats the caller's promise; the outer size always matches
// the bytes present.
std::string w64(uint64_t data_size, const std::string& audio) {
    const std::string fmt = w64_guid("fmt ") + le(24 + 16, 8) + fmt_body();
    const std::string body =
        w64_guid("wave") + fmt + w64_guid("data") + le(24 + data_size, 8) + audio;
    return w64_guid("riff") + le(24 + body.size(), 8) + body;
}
// The first number, 24, is the offset of the audio and equals the six 4-byte fields of this
// header. AU is big-endian throughout, so the caller must pass samples whose bytes are already
// swapped.
std::string au(uint32_t data_size, const std::string& audio_be) {
    return ".snd" + be(24, 4) + be(data_size, 4) + be(3, 4) + be(48000, 4) + be(2, 4) + audio_be;
}

// ---------------------------------------------------------------------------
// MP3

// Frames of `path` as ffmpeg decodes it, as 32-bit floats.
std::vector<float> ffmpeg_decode(const fs::path& path, const fs::path& raw) {
    // This is EXPECT and not ASSERT because a fatal assertion can only be used in a function
    // returning void. After a failure the caller's comparison of lengths catches the missing
    // samples.
    EXPECT_TRUE(shell("ffmpeg -v error -y -i " + quoted(path) + " -f f32le " + quoted(raw)));
    const std::string bytes = slurp(raw);
    std::vector<float> samples(bytes.size() / 4);
    // The raw bytes are copied straight into floats, which holds on a little-endian machine
    // because ffmpeg was asked for f32le.
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Every frame the decoder gives, with or without a Xing/LAME header, from a file, from a
// pipe and from inside a WAV; libsndfile stopped at its own estimate of the length.
TEST_F(ToolTest, MP3InputGivesEveryDecodedFrame) {
    // Three seconds at 48000 Hz are the 144000 frames that the limits below start from.
    write_audio(file("in.wav"), test_signal(48000, 2, 3.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string in = quoted(file("in.wav"));
    // The option -write_xing 0 leaves out the header that would state the number of frames, so the
    // length can only be found by decoding to the end.
    ASSERT_TRUE(shell("ffmpeg -v error -i " + in + " -c:a libmp3lame -q:a 2 -write_xing 0 " +
                      quoted(file("vbr.mp3"))));
    ASSERT_TRUE(shell("ffmpeg -v error -i " + in + " -c:a libmp3lame -b:a 128k -write_xing 0 " +
                      quoted(file("cbr.mp3"))));
    ASSERT_TRUE(
        shell("ffmpeg -v error -i " + in + " -c:a libmp3lame -q:a 2 " + quoted(file("lame.mp3"))));
    ASSERT_TRUE(shell("ffmpeg -v error -i " + in + " -c:a libmp3lame " + quoted(file("mp3.wav"))));
    // The command's own MP3, written into a pipe: no Xing header either.
    ASSERT_EQ(run_tool({"render", "-q", path("in.wav"), "-", "--format", "mp3"}, {},
                       {"bash", "-c", "\"$@\" | cat > \"$0\"", path("own.mp3")})
                  .code,
              0);
    // The encoder's delay and padding stay where no header states them: at most two
    // frames of 1152 more than the 144000 of the source.
    constexpr int64_t kSource = 144000, kMost = kSource + 2 * 1152 + 529;
    // Each input has a range of acceptable lengths. The upper limit is 144000 + 2304 + 529 =
    // 146833 frames. Where a LAME header states delay and padding, least and most are equal, so
    // one extra or missing frame fails.
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        int64_t least, most;
    } cases[] = {
        // clang-format off
      {"VBR without a Xing header", "vbr.mp3", {}, kSource, kMost},
      {"CBR without a Xing header", "cbr.mp3", {}, kSource, kMost},
      {"with a LAME header: gapless", "lame.mp3", {}, kSource, kSource},
      {"the command's own MP3 from a pipe", "own.mp3", {}, kSource, kMost},
      {"MP3 inside a WAV", "mp3.wav", {}, kSource, kMost},
      {"MP3 inside a WAV, --bits 16", "mp3.wav", {"--bits", "16"}, kSource, kMost},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each input is rendered twice, as a file that can be searched back and forth and as a
        // pipe that cannot, under the same limits.
        for (bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "from a pipe" : "as a file");
            std::vector<std::string> args = {"render", "-q"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {piped ? "-" : path(c.input), path("out.wav")});
            const ToolRun run =
                piped ? run_from("cat " + quoted(file(c.input)), args) : run_tool(args);
            ASSERT_EQ(run.code, 0) << run.err;
            const Audio out = read_audio(file("out.wav"));
            EXPECT_GE(out.frames(), c.least);
            EXPECT_LE(out.frames(), c.most);
        }
    }
    // What the frames hold: ffmpeg's decoding of the same file, to float rounding.
    ASSERT_EQ(run_tool({"render", "-q", "--bits", "f32", path("lame.mp3"), path("out.wav")}).code,
              0);
    const Audio ours = read_audio(file("out.wav"));
    const std::vector<float> theirs = ffmpeg_decode(file("lame.mp3"), file("lame.raw"));
    // Equal length is required before the loop, which indexes both buffers by the size of the
    // second. It also means both decoders removed the same delay and padding.
    ASSERT_EQ(ours.samples.size(), theirs.size());
    double worst = 0;
    // The largest single difference is what counts. An average would hide a short disturbance, for
    // instance at the start or end.
    for (size_t i = 0; i < theirs.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(ours.samples[i]) - theirs[i]));
    EXPECT_LT(worst, 1e-4);
}

TEST_F(ToolTest, ADamagedMP3IsAnUnreadableInput) {
    write_audio(file("in.wav"), test_signal(48000, 2, 2.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE(shell("ffmpeg -v error -i " + quoted(file("in.wav")) + " -c:a libmp3lame " +
                      quoted(file("whole.mp3"))));
    std::string bytes = slurp(file("whole.mp3"));
    // Overwrites 600 bytes from the middle on with a fixed pattern, so the start is still a good
    // MP3 and the damage is met only while decoding. The pattern is computed, not random, which
    // keeps the test repeatable.
    for (size_t i = 0; i < 600; ++i) bytes[bytes.size() / 2 + i] = static_cast<char>(i * 37 + 11);
    write_text("damaged.mp3", bytes);
    write_text("noise.mp3", std::string(5000, '\x5a'));
    // The output already exists with known contents. A refused render must leave it as it was,
    // even where decoding had begun before the error appeared.
    write_text("old.wav", "the previous result");
    const struct {
        const char* name;
        std::string input;
        int code;
        const char* says;
    } cases[] = {
        {"garbage part way", "damaged.mp3", 3, "read error in"},
        {"no MP3 at all", "noise.mp3", 4, "not in an audio format"},
    };
    // The two codes keep the cases apart: 3 for an input that is recognised but cannot be read to
    // its end, 4 for one that is no known audio format.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool({"render", "-q", path(c.input), path("old.wav")});
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(slurp(file("old.wav")), "the previous result");
    }
}

// ---------------------------------------------------------------------------
// Standard input

// Several MiB of WAV, AIFF, W64 and RF64 through a pipe arrive bit for bit, whether the
// header states the length or holds a writer's placeholder; one cut short is refused.
TEST_F(ToolTest, LongStreamsThroughAPipeArriveWholeOrAreRefused) {
    // 35 s of 48 kHz stereo 16-bit: 6.7 MB, far past the MiB that the reader keeps.
    write_audio(file("in.wav"), test_signal(48000, 2, 35.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(file("in.aiff"), read_audio(file("in.wav")), SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    write_audio(file("in.w64"), read_audio(file("in.wav")), SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    write_audio(file("in.rf64"), read_audio(file("in.wav")), SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    write_audio(file("in.flac"), read_audio(file("in.wav")), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // Samples are compared as integers, not files as bytes, because the containers differ while
    // the 16-bit audio in them must not.
    const std::vector<int> source = read_ints(file("in.wav"));
    const std::string wav = quoted(file("in.wav"));
    // The promised 1680000 frames are 35 * 48000. For the first cut WAV, 200000 bytes less the 44
    // of the header leave 199956, and at 4 bytes per frame that is the 49989 in the message. The
    // larger cuts lie beyond the first MiB, where the start of the stream is no longer at hand.
    const struct {
        const char* name;
        std::string command;
        int code;
        const char* says;
    } cases[] = {
        // clang-format off
      {"WAV", "cat " + wav, 0, ""},
      {"AIFF", "cat " + quoted(file("in.aiff")), 0, ""},
      {"W64", "cat " + quoted(file("in.w64")), 0, ""},
      {"RF64", "cat " + quoted(file("in.rf64")), 0, ""},
      {"RF64 as ffmpeg streams it (ds64 of 0)", "ffmpeg -v error -i " + wav + " -rf64 always -f wav -", 0, ""},
      {"WAV as sox streams it", "sox " + wav + " -t wav -", 0, ""},
      {"WAV as ffmpeg streams it", "ffmpeg -v error -i " + wav + " -f wav -", 0, ""},
      {"AIFF as sox streams it", "sox " + wav + " -t aiff -", 0, ""},
      {"AIFF as ffmpeg streams it", "ffmpeg -v error -i " + wav + " -f aiff -", 0, ""},
      {"FLAC", "cat " + quoted(file("in.flac")), 0, ""},
      {"WAV cut", "head -c 200000 " + wav, 3, "standard input is truncated: its header says 1680000 frames, 49989 are there"},
      {"WAV cut past the first MiB", "head -c 3000000 " + wav, 3, "its header says 1680000 frames"},
      {"AIFF cut", "head -c 3000000 " + quoted(file("in.aiff")), 3, "its header says 1680000 frames"},
      {"RF64 cut", "head -c 3000000 " + quoted(file("in.rf64")), 3, "its header says 1680000 frames"},
      {"W64 cut", "head -c 3000000 " + quoted(file("in.w64")), 3, "its header says 1680000 frames"},
      {"FLAC cut (STREAMINFO holds the total)", "head -c 300000 " + quoted(file("in.flac")), 3, "its header says 1680000 frames"},
        // clang-format on
    };
    write_text("out.wav", "the previous result");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The producer's standard error is thrown away so that its complaints, such as one about a
        // closed pipe, do not mix with the program's messages.
        const ToolRun run =
            run_from(c.command + " 2>/dev/null", {"render", "-q", "-", path("out.wav")});
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        if (c.code != 0) {
            EXPECT_EQ(slurp(file("out.wav")), "the previous result");
            continue;
        }
        // Plain equality inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print
        // vectors of more than three million samples.
        EXPECT_TRUE(read_ints(file("out.wav")) == source);
        // Puts the marker text back after a successful render, so the next refusal is again
        // checked against a known earlier result.
        write_text("out.wav", "the previous result");
    }
    // What is there, on request.
    const ToolRun allowed = run_from("head -c 3000000 " + wav,
                                     {"render", "-q", "--allow-truncated", "-", path("out.wav")});
    EXPECT_EQ(allowed.code, 0) << allowed.err;
    const std::vector<int> there = read_ints(file("out.wav"));
    // Two bytes per sample give (3000000 - 44) / 2 = 1499978 samples, or 749989 whole frames. The
    // cut falls on a frame boundary, so nothing is left over.
    ASSERT_EQ(there.size(), (3000000 - 44) / 2);
    // The three-iterator form of std::equal needs a source at least as long as the output. The
    // ASSERT above guarantees that.
    EXPECT_TRUE(std::equal(there.begin(), there.end(), source.begin()));
}

// IN "-" on a terminal would wait for typed audio; "-" for both IN and --eq cannot work.
TEST_F(ToolTest, StandardInputIsReadOnceAndNeverFromATerminal) {
    write_audio(file("in.wav"), test_signal(48000, 2, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string equalization = one_band_equalization("glocke", 1000, 6, 1);
    write_text("eq.json", equalization);
    // A pseudo-terminal stands in for the user's terminal, so the test also works where none is
    // attached. Both ends stay open until the cases are done: without the master the slave no
    // longer behaves as a live terminal.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string terminal = ttyname(slave);
    // The launcher opens the terminal named by $0 as standard input and replaces itself with the
    // program. The timeout turns a program that waits for typing into a failure after 20 seconds
    // instead of a test that hangs.
    const struct {
        const char* name;
        std::vector<std::string> launcher;
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        // clang-format off
      {"IN from a terminal", {"timeout", "20", "bash", "-c", "exec \"$@\" < \"$0\"", terminal}, {"render", "-", path("out.wav")}, 2, "standard input is a terminal"},
      {"--eq from a terminal", {"timeout", "20", "bash", "-c", "exec \"$@\" < \"$0\"", terminal}, {"render", "--eq", "-", path("in.wav"), path("out.wav")}, 2, "standard input is a terminal"},
      {"IN and --eq both \"-\"", {"bash", "-c", "cat \"$0\" | \"$@\"", path("in.wav")}, {"render", "--eq", "-", "-", path("out.wav")}, 2, "IN and --eq cannot both read standard input"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args, {}, c.launcher);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The refusal has to come before the output is created, so not even an empty file may be
        // left.
        EXPECT_FALSE(fs::exists(file("out.wav")));
    }
    close(master);
    close(slave);

    // --eq - reads the equalization from a pipe, as --eq FILE reads it from the file.
    const ToolRun piped = run_tool({"render", "--eq", "-", path("in.wav"), path("piped.wav")}, {},
                                   {"bash", "-c", "cat \"$0\" | \"$@\"", path("eq.json")});
    ASSERT_EQ(piped.code, 0) << piped.err;
    ASSERT_EQ(
        run_tool({"render", "-q", "--eq", path("eq.json"), path("in.wav"), path("file.wav")}).code,
        0);
    EXPECT_EQ(slurp(file("piped.wav")), slurp(file("file.wav")));
    // Two renders that both ignored the equalization would be equal as well. This line rules out
    // that the input was merely copied.
    EXPECT_NE(slurp(file("piped.wav")), slurp(file("in.wav")));

    // A refusal says what the equalization holds, and names standard input as such.
    write_text("cut.json", equalization.substr(0, equalization.find("\"db\"")));
    write_text("other.json", "{\"something\": \"else\"}");
    const struct {
        const char* name;
        std::string from;
        const char* says;
    } refusals[] = {
        {"cut inside a band", "cut.json",
         "in standard input: it ends inside band 1 (is the file cut off?)"},
        {"no equalization at all", "other.json",
         "in standard input: it has no marker \"tanvik-entzerrung\""},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // The info command is enough here, because it reads an equalization without needing any
        // audio input.
        const ToolRun run = run_tool({"info", "--eq", "-"}, {},
                                     {"bash", "-c", "cat \"$0\" | \"$@\"", path(r.from)});
        EXPECT_EQ(run.code, 5) << run.err;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    }
}

// ---------------------------------------------------------------------------
// What a header promises

// The frames promised come from the audio's own chunk (or ds64's size), in the width of
// its format: not from RIFF or LIST sizes, and only a format's own placeholder means
// "unknown". The 64-bit promises need no gigabytes on disk: a header states them.
TEST_F(ToolTest, TheLengthPromisedComesFromTheAudioChunk) {
    const std::string audio = pcm_frames();
    std::string audio_be;
    // Swaps the two bytes of each sample to get the big-endian order of AU. The braces build a
    // string from two characters.
    for (size_t i = 0; i < audio.size(); i += 2) audio_be += std::string{audio[i + 1], audio[i]};
    const std::string data = chunk("data", audio);
    // The LIST body has 4 + 4 + 4 + 18 = 30 bytes: 17 letters and a closing zero make the 18
    // stated for the text. With its 8-byte header the chunk takes 38 bytes, so cutting 10 off
    // damages the LIST and leaves the audio whole.
    const std::string list = chunk("LIST", "INFOISFT" + le(18, 4) + "abcdefghijklmnopq" + '\0');
    // Frames are the promised bytes divided by 4. 12 GiB gives 3221225472 and 0x7FFFFFFF gives
    // 536870911, rounded down. 4400000000 does not fit in 32 bits, and 0x80000000 and 0xF0000000
    // would turn negative as signed 32-bit values, so these rows fail if a size is held in too
    // narrow a type. For AU only 0xFFFFFFFF counts as unknown.
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        int code;
        int64_t frames;  // rendered with --allow-truncated; -1: refused with it too
        const char* says;
    } cases[] = {
        // clang-format off
      {"WAV whole", "whole.wav", riff(chunk("fmt ", fmt_body()) + data), 0, kFrames, ""},
      {"WAV with a wrong RIFF size", "riff.wav", riff(chunk("fmt ", fmt_body()) + data, 1000000000), 0, kFrames, ""},
      {"WAV with a trailing LIST cut by 10 bytes", "list.wav", riff(chunk("fmt ", fmt_body()) + data + list).substr(0, 44 + audio.size() + list.size() - 10), 0, kFrames, ""},
      {"WAV with its data cut", "cut.wav", riff(chunk("fmt ", fmt_body()) + data).substr(0, 44 + 3000), 3, 750, "its header says 1000 frames, 750 are there"},
      {"RF64 with a wrong RIFF size in ds64", "riff.rf64", rf64(1000000000, audio.size(), 0, audio), 0, kFrames, ""},
      {"RF64 streamed into a file (ds64 of 0)", "streamed.rf64", rf64(0, 0, 0, audio), 0, kFrames, ""},
      {"RF64 whose ds64 promises 12 GiB", "12g.rf64", rf64(12ULL << 30, 12ULL << 30, 0, audio), 3, kFrames, "its header says 3221225472 frames, 1000 are there"},
      {"W64 whole", "whole.w64", w64(audio.size(), audio), 0, kFrames, ""},
      {"W64 whose data promises 4.4e9 bytes", "big.w64", w64(4400000000ULL, audio), 3, kFrames, "its header says 1100000000 frames, 1000 are there"},
      {"AU of unknown size", "unknown.au", au(0xFFFFFFFF, audio_be), 0, kFrames, ""},
      {"AU promising 0x7FFFFFFF bytes", "7f.au", au(0x7FFFFFFF, audio_be), 3, kFrames, "its header says 536870911 frames, 1000 are there"},
      {"AU promising 0x80000000 bytes", "80.au", au(0x80000000, audio_be), 3, kFrames, "its header says 536870912 frames"},
      {"AU promising 0xF0000000 bytes", "f0.au", au(0xF0000000, audio_be), 3, kFrames, "its header says 1006632960 frames"},
      {"WAV with a codec libsndfile does not know", "codec.wav", riff(chunk("fmt ", fmt_body(0x1234)) + data), 4, 0, "codec 0x1234"},
      {"WAV at 4294967295 Hz", "rate.wav", riff(chunk("fmt ", fmt_body(1, 4294967295u)) + data), 4, 0, "states a sample rate of 4294967295 Hz"},
      {"WAV at 0 Hz", "zero.wav", riff(chunk("fmt ", fmt_body(1, 0)) + data), 3, -1, "its header states a sample rate of 0 Hz"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(c.file, c.bytes);
        const ToolRun run = run_tool({"render", "-q", path(c.file), path("out.wav")});
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        if (c.code == 0) EXPECT_EQ(read_audio(file("out.wav")).frames(), c.frames);
        // A refused file is rendered again with the option, and must then give exactly the frames
        // present. For cut.wav these are 3000 / 4 = 750.
        if (c.code == 3 && c.frames >= 0) {
            const ToolRun allowed =
                run_tool({"render", "-q", "--allow-truncated", path(c.file), path("out.wav")});
            EXPECT_EQ(allowed.code, 0) << allowed.err;
            EXPECT_EQ(read_audio(file("out.wav")).frames(), c.frames);
        }
        // Removing the output keeps a later case from reading the frames of an earlier one.
        fs::remove(file("out.wav"));
    }
    // The same promises hold from a pipe.
    write_text("big.w64", w64(4400000000ULL, audio));
    // The file's size cannot be looked up through a pipe, yet the promise of 4400000000 bytes must
    // still be found unfulfilled.
    const ToolRun piped =
        run_from("cat " + quoted(file("big.w64")), {"render", "-q", "-", path("out.wav")});
    EXPECT_EQ(piped.code, 3) << piped.err;
}

// ---------------------------------------------------------------------------
// Chained Ogg

// Chained Ogg streams (`cat a.ogg b.ogg`): a file is read stream by stream; a pipe, where
// only its end shows the chain, is refused rather than cut.
TEST_F(ToolTest, ChainedOggStreamsAreReadWholeOrRefusedNotCut) {
    // The first two streams share rate and channel count and differ in length, so a lost or
    // swapped part shows. The third differs in both rate and channels and cannot be joined to them
    // in one output.
    write_audio(file("a.ogg"), test_signal(48000, 2, 0.5), SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_audio(file("b.ogg"), test_signal(48000, 2, 0.7), SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_audio(file("c.ogg"), test_signal(44100, 1, 0.3), SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_text("ab.ogg", slurp(file("a.ogg")) + slurp(file("b.ogg")));
    // The third part is a byte-for-byte copy of the first, so the same stream serial number comes
    // back later in the chain.
    write_text("aba.ogg", slurp(file("ab.ogg")) + slurp(file("a.ogg")));
    write_text("ac.ogg", slurp(file("a.ogg")) + slurp(file("c.ogg")));
    const Audio a = read_audio(file("a.ogg")), b = read_audio(file("b.ogg"));

    for (const char* chained : {"ab.ogg", "aba.ogg"}) {
        SCOPED_TRACE(chained);
        // Output as 32-bit float avoids rounding to integers, which allows the exact comparison
        // with the separately decoded parts below.
        const ToolRun run =
            run_tool({"render", "-q", "--bits", "f32", path(chained), path("out.wav")});
        ASSERT_EQ(run.code, 0) << run.err;
        // The expected audio is the parts decoded one by one and laid end to end, with no gap or
        // overlap at the joins.
        std::vector<float> expected = a.samples;
        expected.insert(expected.end(), b.samples.begin(), b.samples.end());
        if (std::string(chained) == "aba.ogg")
            expected.insert(expected.end(), a.samples.begin(), a.samples.end());
        EXPECT_TRUE(read_audio(file("out.wav")).samples == expected);
    }

    write_text("old.wav", "the previous result");
    const ToolRun mixed = run_tool({"render", "-q", path("ac.ogg"), path("old.wav")});
    EXPECT_EQ(mixed.code, 4) << mixed.err;
    EXPECT_NE(mixed.err.find("chained Ogg streams of different rates or channel counts"),
              std::string::npos)
        << mixed.err;
    const ToolRun piped =
        run_from("cat " + quoted(file("ab.ogg")), {"render", "-q", "-", path("old.wav")});
    EXPECT_EQ(piped.code, 3) << piped.err;
    EXPECT_NE(piped.err.find("chained Ogg streams"), std::string::npos) << piped.err;
    EXPECT_EQ(slurp(file("old.wav")), "the previous result");
    // The same first stream alone goes through a pipe without complaint, so the refusal above is
    // due to the chain and not to Ogg on standard input.
    const ToolRun single =
        run_from("cat " + quoted(file("a.ogg")), {"render", "-q", "-", path("piped.wav")});
    EXPECT_EQ(single.code, 0) << single.err;
    EXPECT_EQ(read_audio(file("piped.wav")).frames(), a.frames());
}

}  // namespace
}  // namespace orvelkam::test
