// orvelkam render: an audio file through the plug-in, block by block, as a DAW plays it.
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "audio_file.h"
#include "cli.h"
#include "commands.h"
#include "output_file.h"
#include "param_ids.h"
#include "session.h"

namespace orvelkam::tool {
namespace fs = std::filesystem;

// In this raw string a closing parenthesis directly followed by a double quote ends the text, so
// the help must not contain that pair. The 512 frames and 60 s named in it are set in run_render
// and kAutoTailLimitSeconds and have to change together with them.
const char kRenderHelp[] = R"(usage: orvelkam render [options] IN OUT
       orvelkam render [options] IN... OUTDIR/

Processes the audio file IN through ORVELKAM.clap at IN's own sample rate and
writes OUT. OUT's extension names its format (wav, flac, aiff, ogg, opus, caf,
w64, rf64, au, mp3; --format NAME instead); without one, OUT gets IN's format.
The sample type of IN is kept where OUT's format allows it (FLAC has no float:
24-bit PCM then), or set with --bits. Mono files are processed as dual mono and
written mono; files with more channels are refused. OUT has IN's length unless
--tail is given. A truncated IN is refused (exit 3) unless --allow-truncated.
A WAV OUT that may pass 4 GiB is written as RF64 (a plain WAV where the audio
fits); AIFF and AU that cannot hold the audio are refused (exit 4).

A file OUT (or the file a link points to) is replaced only when the render is
complete, keeping its permissions, so a failed or interrupted render leaves no
file; a file you may not write is refused. A device, FIFO or socket is written
straight through (FIFOs and sockets take FLAC, Ogg, Opus, MP3 and AU only).

IN "-" reads standard input (WAV, AIFF, AU, FLAC, Ogg, MP3), OUT "-" writes
standard output (--format is needed then). Progress, warnings and the summary
go to standard error, so standard output carries only audio.

With several inputs, or an OUTDIR ending in "/", each IN is written under its
own name into OUTDIR, which must exist. An error in one file is reported and
the others go on; the exit code is the first failure's.

options:
  --eq FILE          load an equalization: a browser-equalizer file
                     ("tanvik-entzerrung") or a saved ORVELKAM state
  --set NAME=TEXT    set one parameter by its German name to a number with a
                     unit that fits it, or to one of its words; repeatable,
                     applied after --eq, e.g.
                       --set "Band 3 Verstärkung=+6 dB"
                       --set "Band 1 Art=Hochpass" --set "Band 1 Frequenz=80"
                     (`orvelkam params` lists every name, range and word)
  --tail             append the plug-in's tail as a DAW does (what it reports:
                     4800 samples at every rate, 100 ms at 48 kHz, 600 ms at
                     8 kHz, 25 ms at 192 kHz; it cuts off narrow low bands)
  --tail=auto        append until the output stays below -120 dBFS for 100 ms
                     (at most 60 s; the summary says how long)
  --tail=SECONDS     append exactly that much (--tail auto and --tail SECONDS
                     too)
  --format NAME      OUT's format by its extension's name (wav, flac, ...),
                     whatever OUT is called; needed for OUT "-"
  --bits B           OUT's sample type: 16, 24 or 32-bit integer PCM, f32 or f64
                     float (WAV, AIFF, CAF, W64, RF64; FLAC 16 and 24); default:
                     IN's type where OUT's format allows it
  --no-dither        round to 16-bit (or narrower) PCM without dither; by
                     default a sample that the output cannot hold exactly gets
                     TPDF dither first (fixed seed: the same render, same bits)
  --allow-truncated  render what a truncated IN holds, with a warning, instead
                     of refusing it (exit 3)
  --block N          frames per process call (default 512)
  --plugin PATH      the ORVELKAM.clap to load (default: $ORVELKAM_CLAP, else
                     the one beside this program)
  -q, --quiet        no progress bar and no summary line
  -h, --help         this text
      --version      program and library versions
)";

namespace {

// "12.34 s", "3:07.5", "1:02:03.4".
std::string duration_text(double seconds) {
    if (seconds < 60) return format("%.2f s", seconds);
    // Rounded to tenths before it is split, so that a carry reaches the minutes: 119.96 becomes
    // 120.0 and prints "2:00.0", where splitting first would give "1:60.0".
    const double tenths = std::round(seconds * 10) / 10;
    const int whole = static_cast<int>(tenths);
    // Takes off whole minutes only and keeps the fraction: 187.5 leaves 7.5, which %04.1f pads to
    // "07.5".
    const double rest = tenths - 60 * (whole / 60);
    if (whole < 3600) return format("%d:%04.1f", whole / 60, rest);
    return format("%d:%02d:%04.1f", whole / 3600, whole / 60 % 60, rest);
}

// A bar on standard error, only for a person watching a long render; without a known
// length (a stream, a FLAC that does not say) only the time rendered so far.
class Progress {
public:
    Progress(bool enabled, int64_t total, int rate)
        : enabled_(enabled), total_(total), rate_(rate) {}
    // `done` is the running total of input frames, not the step since the last call. A line is
    // drawn only when the shown figure changes, so calling this after every chunk costs little.
    void update(int64_t done) {
        if (!enabled_) return;
        if (total_ <= 0) {
            // Integer tenths of a second serve as the redraw key: at 48000 Hz the text changes
            // once per 4800 frames.
            const int64_t tenths = done * 10 / rate_;
            if (tenths == shown_) return;
            shown_ = tenths;
            std::fprintf(stderr, "\r  %s rendered ",
                         duration_text(static_cast<double>(done) / rate_).c_str());
            std::fflush(stderr);
            return;
        }
        // The clamp matters when a file holds more frames than its header said: past 100 percent,
        // kWidth - filled would go negative and turn into a huge size_t below. total_ is above 0
        // here, so the division is defined.
        const int percent = static_cast<int>(100 * std::min(done, total_) / total_);
        if (percent == shown_) return;
        shown_ = percent;
        constexpr int kWidth = 40;
        // Rounds down: 37 percent fills 14 of the 40 places and leaves 26 dots.
        const int filled = percent * kWidth / 100;
        std::fprintf(stderr, "\r  [%s%s] %3d%%  %s / %s ",
                     std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent,
                     duration_text(static_cast<double>(done) / rate_).c_str(),
                     duration_text(static_cast<double>(total_) / rate_).c_str());
        std::fflush(stderr);
    }
    void finish() {
        // Returns to the line start and erases to its end, but only if something was drawn. With
        // enabled_ then off, a second call, such as the destructor's, prints nothing.
        if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\r\033[K");
        enabled_ = false;
    }
    // When a render throws, unwinding clears the bar before a handler prints the error, so the
    // message starts on an empty line.
    ~Progress() { finish(); }

private:
    bool enabled_;
    int64_t total_;  // 0 or less: unknown
    int rate_;
    // Last figure drawn: a percentage when the total is known, otherwise tenths of a second. It
    // starts at -1 so that 0 is drawn too.
    int64_t shown_ = -1;
};

// `seconds` has a meaning only in mode kSeconds.
struct Tail {
    enum Mode { kNone, kPlugin, kAuto, kSeconds } mode = kNone;
    double seconds = 0;
};

// Bounds the loop in render_tail and the longest length in planned_length. The "60 s limit" in the
// summary text is spelled out separately.
constexpr double kAutoTailLimitSeconds = 60;

// A coarse test by characters alone: it keeps out signs, exponents, "inf" and "nan", which strtod
// would take, but lets "1.2.3" through for parse_tail to refuse.
bool is_tail_value(const std::string& text) {
    return text == "auto" ||
           (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos);
}

Tail parse_tail(const Arguments& args) {
    Tail tail;
    if (!args.has("tail")) return tail;
    const std::string text = args.value("tail");
    // The option given without a value arrives as an empty text and asks for the tail that the
    // plug-in reports.
    if (text.empty()) {
        tail.mode = Tail::kPlugin;
    } else if (text == "auto") {
        tail.mode = Tail::kAuto;
    } else {
        char* end = nullptr;
        tail.mode = Tail::kSeconds;
        tail.seconds = std::strtod(text.c_str(), &end);
        // All three tests are needed: "1.2.3" passes the first, but strtod stops at the second
        // dot, so *end is not the terminator. A lone "." fails the same way, since nothing is
        // converted.
        if (!is_tail_value(text) || *end != '\0' || !(tail.seconds >= 0 && tail.seconds <= 3600))
            throw Failure(kExitUsage,
                          "--tail takes no value (the plug-in's tail), --tail=auto "
                          "or --tail=SECONDS from 0 to 3600, not \"" +
                              text + "\"");
    }
    return tail;
}

// `n` counts samples, not frames, so interleaved stereo passes frames times 2. The result is a
// linear amplitude, and passing the last result as `so_far` carries the maximum from block to
// block.
double peak(const float* samples, size_t n, double so_far) {
    // Four running maxima in registers, each waiting only on its own last result: one
    // chain through memory cost a sixth of a render. A NaN is passed over, as by std::max.
    float most[4] = {0, 0, 0, 0};
    size_t i = 0;
#ifdef __SSE2__
    // maxps gives its second operand where the first is NaN: v > most ? v : most.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 top = _mm_setzero_ps();
    // Loads are unaligned, so a call may start at any sample. With n = 10 two rounds cover 8
    // samples and leave i at 8.
    for (; i + 4 <= n; i += 4)
        top = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i), magnitude), top);
    _mm_storeu_ps(most, top);
#endif
    // With SSE2 fewer than four samples are left by now and this loop does nothing; without it,
    // this does the bulk of the work in the same four lanes.
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) {
            const float v = std::fabs(samples[i + k]);
            // A comparison with NaN is false, so the old maximum stays, matching the operand order
            // of the vector loop.
            most[k] = v > most[k] ? v : most[k];
        }
    for (; i < n; ++i) {
        const float v = std::fabs(samples[i]);
        // The last one to three samples all go to lane 0; which lane is of no matter, since the
        // lanes are merged next.
        most[0] = v > most[0] ? v : most[0];
    }
    for (float v : most) so_far = std::max(so_far, static_cast<double>(v));
    return so_far;
}

// Stereo between interleaved frames and the plug-in's two channels.
void split_stereo(const float* in, float* left, float* right, uint32_t frames) {
    uint32_t i = 0;
#ifdef __SSE2__
    for (; i + 4 <= frames; i += 4) {
        // `a` holds L0 R0 L1 R1 and `b` holds L2 R2 L3 R3. Elements 0 and 2 of each give L0 L1 L2
        // L3, elements 1 and 3 give the right channel.
        const __m128 a = _mm_loadu_ps(in + 2 * i), b = _mm_loadu_ps(in + 2 * i + 4);
        _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    // Takes up to three frames after the vector loop, or all of them without SSE2: of 510 frames,
    // 508 go by fours and 2 here.
    for (; i < frames; ++i) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
}

// The reverse of split_stereo; `out` needs room for 2 * frames floats.
void join_stereo(const float* left, const float* right, float* out, uint32_t frames) {
    uint32_t i = 0;
#ifdef __SSE2__
    for (; i + 4 <= frames; i += 4) {
        const __m128 l = _mm_loadu_ps(left + i), r = _mm_loadu_ps(right + i);
        // The low halves interleave to L0 R0 L1 R1, the high halves below to L2 R2 L3 R3, so two
        // stores write four frames in order.
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(l, r));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(l, r));
    }
#endif
    for (; i < frames; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

// Either path may be "-" for a standard stream, except in jobs made by jobs_into_folder.
struct Job {
    fs::path in, out;
};

// block, quiet and allow_truncated have no default, so run_render must set them before use.
// `block` has to be at least 1, because chunk_frames divides by it.
struct Settings {
    uint32_t block;
    Tail tail;
    bool quiet, allow_truncated;
};

// IN... OUTDIR/: each file under its own name into a folder that exists, none over any
// input of the batch by any name or link, checked before the first is written.
std::vector<Job> jobs_into_folder(const Arguments& args) {
    // back() needs a non-empty list; run_render has already refused fewer than two names.
    const std::string& last = args.positional.back();
    std::error_code ec;
    // The error_code overload answers false instead of throwing, so a path that cannot be examined
    // also ends in one of the refusals below.
    if (!fs::is_directory(last, ec)) {
        // "out/" of a file "out" does not exist to the system: the name without the slash.
        std::string bare = last;
        while (bare.size() > 1 && bare.ends_with('/')) bare.pop_back();
        if (fs::exists(bare, ec))
            throw Failure(kExitOutputFailed, bare +
                                                 " is a file, not a folder; several inputs go "
                                                 "into a folder (OUTDIR/) that exists");
        throw Failure(kExitOutputFailed, "the folder " + last + " does not exist; make it first");
    }
    std::vector<Job> jobs;
    // Stops one short of the end, since the last name is the folder.
    for (size_t i = 0; i + 1 < args.positional.size(); ++i) {
        const fs::path in = args.positional[i];
        // Standard input has no file name from which to make one in the folder.
        if (in == "-")
            throw Failure(kExitUsage, "IN \"-\" (standard input) cannot go into a folder");
        fs::path name = in.filename();
        // Only --format changes the extension: "a.wav" with flac becomes "a.flac". Otherwise the
        // name is taken over whole, and with it the format that its extension stands for.
        if (args.has("format")) name.replace_extension(args.value("format"));
        // Two inputs can clash by coming from different folders (x/a.wav and y/a.wav), or through
        // --format (a.wav and a.flac both becoming a.ogg). The later one would replace the earlier
        // one's result.
        for (const auto& other : jobs)
            if (other.out.filename() == name)
                throw Failure(kExitUsage, other.in.string() + " and " + in.string() +
                                              " would both be written as " +
                                              (fs::path(last) / name).string() +
                                              "; nothing was written");
        jobs.push_back({in, fs::path(last) / name});
    }
    // The --eq file is guarded as an input as well. Without that option its name is empty, and
    // refuse_outputs_over_inputs skips empty names.
    std::vector<NamedFile> outputs, inputs = {{"--eq", args.value("eq")}};
    // Every output is held against every input, not just its own, because writing one job's file
    // could destroy the source of a later job.
    for (const auto& job : jobs) {
        outputs.push_back({"OUT " + job.out.string(), job.out.string()});
        inputs.push_back({"IN", job.in.string()});
    }
    try {
        refuse_outputs_over_inputs(outputs, inputs);
    } catch (const Failure& failure) {
        // Thrown anew with the same exit code, only to add that the batch stopped before its first
        // file.
        throw Failure(failure.code(), std::string(failure.what()) + "; nothing was written");
    }
    return jobs;
}

// Frames read or written per call: large enough that the system calls and libsndfile's
// own overhead vanish beside the filtering, small enough that memory stays flat. The
// plug-in still gets the block size per process call, so its output is the same.
uint32_t chunk_frames(uint32_t block) { return block * std::max<uint32_t>(1, 65536 / block); }

// The plug-in's samples in and out, one block at a time, as a DAW runs it; the output
// gathers into chunks for the writer.
class Pass {
public:
    // chunk_ must stay declared before out_, whose size is computed from it, since members are
    // initialized in declaration order. A block of 512 gives chunks of 65536 frames, a block of
    // 1000 gives 65000. A writer that does not take any size gets at most one block per write. The
    // plug-in and the writer are held by reference and must outlive the Pass.
    Pass(host::ClapPlugin& plugin, AudioWriter& writer, uint32_t block, int channels)
        : plugin_(plugin),
          writer_(writer),
          buffers_(block),
          channels_(channels),
          chunk_(writer.any_write_size() ? chunk_frames(block) : block),
          out_(static_cast<size_t>(chunk_) * channels) {}

    // `in`: `frames` interleaved frames, at most one block.
    void run(const float* in, uint32_t frames) {
        // Flushing before the block rather than after it makes room, as a chunk is never smaller
        // than a block. It also leaves the newest block in out_, where silent_frame reads it
        // through last_.
        if (filled_ + frames > chunk_) flush();
        float* left = buffers_.input(0).data();
        float* right = buffers_.input(1).data();
        last_ = out_.data() + static_cast<size_t>(filled_) * channels_;
        if (channels_ == 2) {
            split_stereo(in, left, right, frames);
        } else {
            std::copy(in, in + frames, left);  // mono runs as dual mono
            std::copy(in, in + frames, right);
        }
        // The exception leaves render_file before commit(), so a file that was to be replaced
        // keeps its old content.
        if (plugin_.process(buffers_, frames) == CLAP_PROCESS_ERROR)
            throw Failure(kExitInternal, "ORVELKAM reported a processing error");
        const float* out_left = buffers_.output(0).data();
        // The peak while the block is fresh in the cache.
        peak_out = peak(out_left, frames, peak_out);
        if (channels_ == 2) {
            const float* out_right = buffers_.output(1).data();
            peak_out = peak(out_right, frames, peak_out);
            join_stereo(out_left, out_right, last_, frames);
        } else {
            // For mono only the left output is kept; the right one enters neither the file nor the
            // peak.
            std::copy(out_left, out_left + frames, last_);
        }
        // filled_ starts again with each flush, while frames_out runs on to the end and gives the
        // summary its length, tail included.
        filled_ += frames;
        frames_out += frames;
    }
    // Hands what the plug-in gave so far to the writer; before the writer closes.
    void flush() {
        // An empty flush writes nothing, so render_file may call this at the end whether or not
        // frames are waiting.
        if (filled_ == 0) return;
        writer_.write(out_.data(), filled_);
        filled_ = 0;
    }
    // Frame `i` of the last block run.
    bool silent_frame(uint32_t i, float below) const {
        // All channels must be below the threshold. The negated comparison makes a NaN count as
        // sound, so it cannot pass for silence. `i` must be less than the frame count of the last
        // run().
        for (int ch = 0; ch < channels_; ++ch)
            if (!(std::fabs(last_[static_cast<size_t>(i) * channels_ + ch]) < below)) return false;
        return true;
    }

private:
    host::ClapPlugin& plugin_;
    AudioWriter& writer_;
    host::AudioBuffers buffers_;
    // Channels of the file, 1 or 2; the plug-in works on two in both cases.
    int channels_;
    // Both count frames, not samples; places in out_ are these times channels_.
    uint32_t chunk_, filled_ = 0;
    std::vector<float> out_;  // interleaved, up to one chunk
    // Start of the newest block inside out_; null until the first run(), so silent_frame needs one
    // before it.
    float* last_ = nullptr;

public:
    // Linear amplitude over everything the plug-in returned, tail included; 1.0 is 0 dBFS.
    double peak_out = 0;
    int64_t frames_out = 0;
};

struct InputCheck {
    std::string name;
    bool allow_truncated;
    // Returns only if truncated input is allowed, so callers simply carry on after it. render_file
    // calls it for a shortfall known at opening, render_input for one that shows up only while
    // reading.
    void truncated(int64_t promised, int64_t there) const {
        const std::string what =
            format("%s is truncated: its header says %lld frames, %lld are there", name.c_str(),
                   static_cast<long long>(promised), static_cast<long long>(there));
        if (!allow_truncated)
            throw Failure(kExitInputUnreadable,
                          what + " (--allow-truncated renders what is there)");
        warn(what + "; rendering what is there");
    }
};

// IN's length where its header says it for sure, also on standard input; 0 when unknown
// (a FLAC that does not say, a placeholder).
int64_t known_length(const AudioReader& reader) {
    // A file known to be empty gives 0 too; planned_length tells the two apart by info().frames.
    return reader.length_known() ? reader.info().frames : 0;
}

struct InputRendered {
    int64_t frames = 0;
    double peak = 0;
};

// `length` is 0 when unknown, which turns off the check for missing frames at the end. The peak
// returned is that of the input, taken before the plug-in.
InputRendered render_input(AudioReader& reader, Pass& pass, uint32_t block, const InputCheck& check,
                           Progress& progress, int64_t length) {
    InputRendered done;
    const int channels = reader.info().channels;
    const uint32_t chunk = chunk_frames(block);
    std::vector<float> in(static_cast<size_t>(chunk) * channels);
    // Whole blocks go to the plug-in; what is left of a short read waits for the next one,
    // and only the last block of the input may be shorter.
    int64_t held = 0;
    // Only a read of nothing ends the loop; a short one does not. With blocks of 512, a read of
    // 1000 frames runs one block, and the other 488 wait at the front of the buffer for the next
    // read.
    for (bool end = false; !end;) {
        float* fresh = in.data() + held * channels;
        // Fewer than one block is ever held here, and a chunk is at least one block, so the
        // request is never for 0 frames, which would look like the end of the input.
        const int64_t got = reader.read(fresh, chunk - held);
        end = got == 0;
        done.peak = peak(fresh, static_cast<size_t>(got) * channels, done.peak);
        done.frames += got;
        held += got;
        int64_t at = 0;
        // Before the end only full blocks pass. Once `end` is set, the remainder, shorter than a
        // block, goes out as the single short one.
        while (held - at >= block || (end && at < held)) {
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(held - at, block));
            pass.run(in.data() + at * channels, n);
            at += n;
        }
        // Moves the frames not yet run to the front, where the next read continues behind them.
        std::copy(in.data() + at * channels, in.data() + held * channels, in.data());
        held -= at;
        progress.update(done.frames);
    }
    // Reading may also stop short of the header's promise without a sign at the start
    // (FLAC), or on an error part way.
    if (!reader.error().empty() || (length > 0 && done.frames < length)) {
        // A nonzero promised_frames() means that render_file has already reported the shortfall,
        // so it is not reported twice. When frames are missing and a read error is set as well,
        // the truncation message wins.
        if (length > 0 && done.frames < length && reader.promised_frames() == 0) {
            check.truncated(length, done.frames);
        } else if (!reader.error().empty()) {
            const std::string what =
                format("read error in %s after %lld frames: ", check.name.c_str(),
                       static_cast<long long>(done.frames)) +
                reader.error();
            // Without --allow-truncated a read error part way ends the render before anything is
            // committed.
            if (!check.allow_truncated) throw Failure(kExitInputUnreadable, what);
            warn(what + "; rendering what was read");
        }
    }
    return done;
}

// Appends the tail; returns what the summary says of it.
std::string render_tail(Pass& pass, const Tail& tail, host::ClapPlugin& plugin, uint32_t block,
                        int rate) {
    // Sized for stereo; a mono run reads just the first half.
    const std::vector<float> silence(static_cast<size_t>(block) * 2, 0.0f);
    auto run_for = [&](int64_t length) {
        // Splits a length into blocks: 4800 frames at 512 make nine full blocks and one of 192. A
        // length of 0 runs nothing.
        for (int64_t left = length; left > 0;) {
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(left, block));
            pass.run(silence.data(), n);
            left -= n;
        }
    };
    switch (tail.mode) {
    case Tail::kNone: return {};
    case Tail::kPlugin: {
        // A plug-in that reports no tail counts as a tail of 0 samples.
        const int64_t length = plugin.tail_samples().value_or(0);
        run_for(length);
        // The returned notes end in "; " because the summary puts them straight before its "peak
        // in".
        return format("tail %lld samples (%s); ", static_cast<long long>(length),
                      duration_text(static_cast<double>(length) / rate).c_str());
    }
    case Tail::kSeconds: {
        // Rounded to the nearest frame in the same way as in planned_length, so that the planned
        // and the written length agree: 2.5 s at 44100 Hz is 110250 frames.
        const int64_t length = std::llround(tail.seconds * rate);
        run_for(length);
        return "tail " + duration_text(static_cast<double>(length) / rate) + "; ";
    }
    case Tail::kAuto: break;
    }
    // Until 100 ms in a row stay below -120 dBFS: a narrow low band rings for seconds,
    // far past the tail the plug-in reports for a DAW.
    constexpr float kQuiet = 1e-6f;
    // At 48000 Hz that is 4800 quiet frames in a row, and a limit of 2880000.
    const int64_t quiet_needed = rate / 10,
                  limit = static_cast<int64_t>(kAutoTailLimitSeconds) * rate;
    int64_t quiet = 0, appended = 0;
    while (quiet < quiet_needed && appended < limit) {
        // The last block is cut to fit, so the tail never exceeds the limit on which
        // planned_length bases its maximum.
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(block, limit - appended));
        pass.run(silence.data(), n);
        // The count carries over from block to block, and a single louder frame sets it back to 0.
        // It is judged only at the end of a block, so a quiet stretch followed by sound within one
        // block does not stop the tail.
        for (uint32_t i = 0; i < n; ++i) quiet = pass.silent_frame(i, kQuiet) ? quiet + 1 : 0;
        appended += n;
    }
    // A quiet run still too short here means that the limit ended the loop.
    return "tail " + duration_text(static_cast<double>(appended) / rate) +
           (quiet < quiet_needed ? " (the 60 s limit, still ringing)" : "") + "; ";
}

// The advice starts from the output gain in use, and stays within its range.
void warn_clipping(Session& session, uint64_t clipped, double peak_out, int out_format,
                   const std::string& out_name) {
    // Level above full scale in dB: a peak of 2.0 gives about +6.0.
    const double over = 20.0 * std::log10(peak_out);
    std::string text = format("%llu samples clipped in %s (%s, peak %+.1f dBFS); ",
                              static_cast<unsigned long long>(clipped), out_name.c_str(),
                              describe_sample_type(out_format).c_str(), over);
    // `lowest` begins at the current gain, so if the parameter is not listed, the advice never
    // names a value below the one in use.
    double now = session.plugin().param_value(host::kOutputGainId).value_or(0.0), lowest = now;
    for (const auto& p : session.params())
        if (p.id == host::kOutputGainId) lowest = p.min_value;
    // Rounds down to a tenth so that the advised gain is low enough: a gain of 0 with a peak of
    // +2.34 dBFS gives -2.4. At least 0.1 dB is taken off even when the peak is barely at full
    // scale, and 1e-9 keeps an exact tenth from slipping to the next one through rounding error.
    const double wanted = std::floor((now - std::max(over, 0.1)) * 10 + 1e-9) / 10;
    // If the range does not reach that far, the text names what would remain: with a gain of 0, a
    // minimum of -12 and a peak of +20 dBFS, +8.0 dBFS is left.
    if (wanted >= lowest)
        text += format("lower the output gain, for example --set \"Ausgang=%.1f dB\"", wanted);
    else
        text += format(
            "the output gain alone cannot remove that (--set \"Ausgang=%.1f dB\" leaves "
            "%+.1f dBFS); lower the bands' gains too",
            lowest, over - (now - lowest));
    warn(text);
}

// OUT's format: its extension's (or --format's), IN's sample type where it fits, and what
// the kind of OUT and an empty IN allow.
OutputFormat output_format_for(const Arguments& args, const Job& job, const SF_INFO& in_info,
                               const Tail& tail) {
    std::error_code ec;
    // Refused here, before the plug-in is loaded; a single IN with a folder named without its
    // slash ends up at this point.
    if (fs::is_directory(job.out, ec))
        throw Failure(kExitOutputFailed, job.out.string() + " is a folder; OUT must name a file");
    // --format is turned into a made-up file name, so that choose_output_format finds it as an
    // extension in either case.
    const fs::path named_format =
        args.has("format") ? fs::path("out." + args.value("format")) : job.out;
    OutputFormat out_format = choose_output_format(named_format, in_info, args.value("bits"));
    // Dither is for integer output of at most 16 bits; 24-bit, 32-bit and float output go without
    // it whatever the options say.
    out_format.dither =
        !args.has("no-dither") && out_format.integer_bits > 0 && out_format.integer_bits <= 16;
    // Asking for a tail lifts this refusal, since the tail can supply audio even when the input
    // has none.
    if (in_info.frames == 0 && tail.mode == Tail::kNone && !can_be_empty(out_format.format))
        throw Failure(kExitUnsupportedFormat,
                      "libsndfile cannot write " + describe_format(out_format.format) +
                          " without audio, and " +
                          (job.in == "-" ? "standard input" : job.in.string()) + " holds none");
    if (is_stream(job.out.string()) && !can_stream(out_format.format))
        refuse_stream(out_format.format, job.out == "-" ? "standard output" : job.out.string());
    return out_format;
}

// What OUT will hold, as far as it is known before the first sample: at least `first`
// frames, at most `second` (-1: unknown).
std::pair<int64_t, int64_t> planned_length(const SF_INFO& in_info, int64_t length, const Tail& tail,
                                           host::ClapPlugin& plugin) {
    // An unknown length counts as 0 for the minimum and -1 for the maximum, but a file that is
    // really empty has a known maximum of 0.
    int64_t least = length, most = length > 0 || in_info.frames == 0 ? length : -1;
    const int rate = in_info.samplerate;
    if (tail.mode == Tail::kPlugin) least += plugin.tail_samples().value_or(0);
    if (tail.mode == Tail::kSeconds) least += std::llround(tail.seconds * rate);
    // An automatic tail may stop early, so it raises only the maximum: 480000 frames at 48000 Hz
    // give 480000 to 3360000. With --tail=2 both ends are 576000.
    if (tail.mode == Tail::kAuto && most >= 0)
        most += static_cast<int64_t>(kAutoTailLimitSeconds) * rate;
    else if (most >= 0) most = least;
    return {least, most};
}

// The checks on names, input, format and length come before OutputFile is built, so a refusal by
// them does not touch OUT. Failures are thrown to run_render.
void render_file(const Arguments& args, const Job& job, const Settings& settings) {
    const fs::path& in_path = job.in;
    const fs::path& out_path = job.out;
    const std::string in_name = in_path == "-" ? "standard input" : in_path.string();
    const std::string out_name = out_path == "-" ? "standard output" : out_path.string();
    if (out_path == "-" && !args.has("format"))
        throw Failure(kExitUsage,
                      "OUT \"-\" (standard output) needs --format, for example "
                      "--format flac");
    if (out_path == "-" && isatty(STDOUT_FILENO))
        throw Failure(kExitUsage,
                      "standard output is a terminal; send the audio to a file or a "
                      "pipe");

    // Needed for a single file, which does not pass through jobs_into_folder; a batch has compared
    // all its names before.
    refuse_outputs_over_inputs({{"OUT", out_path.string()}},
                               {{"IN", in_path.string()}, {"--eq", args.value("eq")}});
    AudioReader reader(in_path.string());
    const SF_INFO in_info = reader.info();
    const InputCheck check{in_name, settings.allow_truncated};
    // A shortfall that the reader found on opening is settled before the plug-in is loaded: it
    // either throws or warns.
    if (reader.promised_frames() > 0) check.truncated(reader.promised_frames(), in_info.frames);
    if (in_info.channels < 1 || in_info.channels > 2)
        throw Failure(kExitUnsupportedFormat,
                      format("%s has %d channels; ORVELKAM processes mono and stereo files",
                             in_name.c_str(), in_info.channels));
    const Tail& tail = settings.tail;
    OutputFormat out_format = output_format_for(args, job, in_info, tail);

    auto session = Session::open(args);
    host::ClapPlugin& plugin = session->plugin();
    const int rate = in_info.samplerate;
    // The plug-in is told to expect 1 to `block` frames per call: the last block of the input or
    // of the tail may be short, and Pass never sends more than one block.
    if (!plugin.activate(rate, 1, settings.block) || !plugin.start_processing())
        throw Failure(kExitPluginFailed, format("ORVELKAM would not start at %d Hz", rate));

    const int64_t length = known_length(reader);
    const auto [least, most] = planned_length(in_info, length, tail, plugin);
    // The result replaces out_format because the length can change the format; this has to come
    // before the writer is built with it.
    out_format = fit_output_length(out_format, in_info.channels, least, most, out_name);

    // Declared before the writer, which writes through it, so that on an exception the writer is
    // destroyed first.
    OutputFile output(out_path.string());
    AudioWriter writer(output, out_format, rate, in_info.channels);
    writer.copy_strings_from(reader.handle());

    // Loading the plug-in and opening the files is left out of the reported speed.
    const auto started = std::chrono::steady_clock::now();
    Pass pass(plugin, writer, settings.block, in_info.channels);
    // The bar appears for inputs of unknown length or of at least 10 s, which is 480000 frames at
    // 48000 Hz.
    Progress progress(
        !settings.quiet && stderr_is_terminal() && (length == 0 || length >= 10LL * rate), length,
        rate);
    const InputRendered input = render_input(reader, pass, settings.block, check, progress, length);
    const std::string tail_note = render_tail(pass, tail, plugin, settings.block, rate);
    // Pass still holds the last part of a chunk; without this flush the end of the audio would be
    // missing from OUT.
    pass.flush();
    progress.finish();
    plugin.stop_processing();
    // The writer has to finish the file while the descriptor is still open; commit() then closes
    // it and moves a replaced file into place.
    writer.close();
    output.commit();

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!settings.quiet) {
        const double seconds = static_cast<double>(pass.frames_out) / rate;
        const std::string equalization = session->equalization_summary();
        // The text joined for the equalization is a temporary that lives until the end of this
        // call, so its c_str() stays valid while it is printed.
        std::fprintf(stderr, "%s: %s at %d Hz, %s, %s; %s%speak in %s, out %s; %.0fx real time\n",
                     out_name.c_str(), duration_text(seconds).c_str(), rate,
                     in_info.channels == 1 ? "mono" : "stereo",
                     describe_format(writer.written_format()).c_str(),
                     equalization.empty() ? "" : ("equalization " + equalization + "; ").c_str(),
                     tail_note.c_str(), decibels_text(input.peak).c_str(),
                     decibels_text(pass.peak_out).c_str(), elapsed > 0 ? seconds / elapsed : 0.0);
    }
    // Comes after commit(), so OUT is already complete, and --quiet does not suppress it.
    if (writer.clipped() > 0)
        warn_clipping(*session, writer.clipped(), pass.peak_out, out_format.format, out_name);
}

}  // namespace

// Failures over usage, and those of a single render, leave as exceptions; just the batch loop
// below turns a Failure into a return value.
int run_render(std::span<char* const> argv) {
    std::vector<Option> options(std::begin(kPluginOptions), std::end(kPluginOptions));
    options.insert(options.end(), {{"tail", 0, "auto|SECONDS", true, is_tail_value},
                                   {"block", 0, "N"},
                                   {"quiet", 'q', nullptr},
                                   {"allow-truncated", 0, nullptr},
                                   {"bits", 0, "16|24|32|f32|f64"},
                                   {"no-dither", 0, nullptr},
                                   {"format", 0, "NAME"}});
    const Arguments args = parse_arguments(argv, options, "render");
    if (args.positional.size() < 2)
        throw Failure(kExitUsage, "render needs IN and OUT: orvelkam render [options] IN OUT");
    Settings settings;
    // The lower bound of 1 keeps chunk_frames from dividing by zero. At the upper bound of 65536 a
    // chunk is exactly one block.
    settings.block =
        static_cast<uint32_t>(parse_integer(args.value("block", "512"), "--block", 1, 1 << 16));
    settings.tail = parse_tail(args);
    settings.quiet = args.has("quiet");
    settings.allow_truncated = args.has("allow-truncated");

    // One IN and a folder without the slash stays a refusal: OUT names a folder.
    const std::string& last = args.positional.back();
    // Two names without a closing slash mean file to file; three or more always mean a folder,
    // which jobs_into_folder then requires to exist.
    const bool into_folder = args.positional.size() > 2 || last.ends_with('/');
    if (!into_folder) {
        render_file(args, {args.positional[0], last}, settings);
        return kExitOk;
    }
    // One file's failure is reported and the others go on; the first failure's code counts.
    int first_failure = kExitOk;
    // The job list is built outside the try, so a name clash or a missing folder stops the whole
    // batch before any render.
    for (const auto& job : jobs_into_folder(args)) {
        try {
            // Each call opens its own reader, session and output, so a failed file leaves no
            // plug-in state for the next one.
            render_file(args, job, settings);
        } catch (const Failure& failure) {
            std::fprintf(stderr, "orvelkam: error: %s\n", failure.what());
            // Later failures are printed but do not change the code: exits 3 and then 4 return 3.
            if (first_failure == kExitOk) first_failure = failure.code();
        }
    }
    return first_failure;
}

}  // namespace orvelkam::tool
