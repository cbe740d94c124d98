// orvelkam render: an audio file through the plug-in, block by block, as a DAW plays it.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "audio_file.h"
#include "cli.h"
#include "commands.h"
#include "output_file.h"
#include "session.h"

namespace orvelkam::tool {
namespace fs = std::filesystem;

const char kRenderHelp[] = R"(usage: orvelkam render [options] IN OUT
       orvelkam render [options] IN... OUTDIR/

Processes the audio file IN through ORVELKAM.clap at IN's own sample rate and
writes OUT. OUT's extension names its format (wav, flac, aiff, ogg, opus, caf,
w64, rf64, au, mp3; --format NAME instead); without one, OUT gets IN's format.
The sample type of IN is kept where OUT's format allows it (FLAC has no float:
24-bit PCM then), or set with --bits. Mono files are processed as dual mono and
written mono; files with more channels are refused. OUT has IN's length unless
--tail is given. A truncated IN is refused (exit 3) unless --allow-truncated.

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
                     100 ms, which cuts off narrow low bands)
  --tail=auto        append until the output stays below -120 dBFS for 100 ms
                     (at most 60 s; the summary says how long)
  --tail=SECONDS     append exactly that much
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

std::string duration_text(double seconds) {
    if (seconds < 60) return format("%.2f s", seconds);
    const int minutes = static_cast<int>(seconds / 60);
    return format("%d:%04.1f", minutes, seconds - 60.0 * minutes);
}

// A bar on standard error, only for a person watching a long render.
class Progress {
public:
    Progress(bool enabled, int64_t total, int rate)
        : enabled_(enabled && total > 0), total_(total), rate_(rate) {}
    void update(int64_t done) {
        if (!enabled_) return;
        const int percent = static_cast<int>(100 * std::min(done, total_) / total_);
        if (percent == shown_) return;
        shown_ = percent;
        constexpr int kWidth = 40;
        const int filled = percent * kWidth / 100;
        std::fprintf(stderr, "\r  [%s%s] %3d%%  %s / %s ",
                     std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent,
                     duration_text(static_cast<double>(done) / rate_).c_str(),
                     duration_text(static_cast<double>(total_) / rate_).c_str());
        std::fflush(stderr);
    }
    void finish() {
        if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\r\033[K");
        enabled_ = false;
    }
    ~Progress() { finish(); }

private:
    bool enabled_;
    int64_t total_;
    int rate_;
    int shown_ = -1;
};

struct Tail {
    enum Mode { kNone, kPlugin, kAuto, kSeconds } mode = kNone;
    double seconds = 0;
};

Tail parse_tail(const Arguments& args) {
    Tail tail;
    if (!args.has("tail")) return tail;
    const std::string text = args.value("tail");
    if (text.empty()) {
        tail.mode = Tail::kPlugin;
    } else if (text == "auto") {
        tail.mode = Tail::kAuto;
    } else {
        char* end = nullptr;
        tail.mode = Tail::kSeconds;
        tail.seconds = std::strtod(text.c_str(), &end);
        if (text.find_first_not_of("0123456789.") != std::string::npos || *end != '\0' ||
            !(tail.seconds >= 0 && tail.seconds <= 3600))
            throw Failure(kExitUsage,
                          "--tail takes no value (the plug-in's tail), --tail=auto "
                          "or --tail=SECONDS from 0 to 3600, not \"" +
                              text + "\"");
    }
    return tail;
}

double peak(const float* samples, size_t n, double so_far) {
    for (size_t i = 0; i < n; ++i)
        so_far = std::max(so_far, static_cast<double>(std::fabs(samples[i])));
    return so_far;
}

int render_file(const Arguments& args, const fs::path& in_path, const fs::path& out_path,
                uint32_t block, const Tail& tail);

}  // namespace

int run_render(std::span<char* const> argv) {
    std::vector<Option> options(std::begin(kPluginOptions), std::end(kPluginOptions));
    options.insert(options.end(), {{"tail", 0, "auto|SECONDS", true},
                                   {"block", 0, "N"},
                                   {"quiet", 'q', nullptr},
                                   {"allow-truncated", 0, nullptr},
                                   {"bits", 0, "16|24|32|f32|f64"},
                                   {"no-dither", 0, nullptr},
                                   {"format", 0, "NAME"}});
    const Arguments args = parse_arguments(argv, options, "render");
    if (args.has("help")) {
        std::fputs(kRenderHelp, stdout);
        return kExitOk;
    }
    if (args.has("version")) {
        print_version();
        return kExitOk;
    }
    if (args.positional.size() < 2)
        throw Failure(kExitUsage, "render needs IN and OUT: orvelkam render [options] IN OUT");
    const uint32_t block =
        static_cast<uint32_t>(parse_integer(args.value("block", "512"), "--block", 1, 1 << 16));
    const Tail tail = parse_tail(args);

    // IN... OUTDIR/: each file under its own name into a folder that exists. One IN and a
    // folder without the slash stays a refusal: OUT names a folder.
    const std::string& last = args.positional.back();
    std::error_code ec;
    const bool into_folder = args.positional.size() > 2 || last.ends_with('/');
    if (!into_folder) return render_file(args, args.positional[0], last, block, tail);
    if (!fs::is_directory(last, ec))
        throw Failure(kExitOutputFailed, "the folder " + last + " does not exist; make it first");
    std::vector<std::pair<fs::path, fs::path>> jobs;
    for (size_t i = 0; i + 1 < args.positional.size(); ++i) {
        const fs::path in = args.positional[i];
        if (in == "-")
            throw Failure(kExitUsage, "IN \"-\" (standard input) cannot go into a folder");
        fs::path name = in.filename();
        if (args.has("format")) name.replace_extension(args.value("format"));
        for (const auto& [other, out] : jobs)
            if (out.filename() == name)
                throw Failure(kExitUsage, other.string() + " and " + in.string() +
                                              " would both be written as " +
                                              (fs::path(last) / name).string() +
                                              "; nothing was written");
        jobs.emplace_back(in, fs::path(last) / name);
    }
    // One file's failure is reported and the others go on; the first failure's code counts.
    int first_failure = kExitOk;
    for (const auto& [in, out] : jobs) {
        try {
            render_file(args, in, out, block, tail);
        } catch (const Failure& failure) {
            std::fprintf(stderr, "orvelkam: error: %s\n", failure.what());
            if (first_failure == kExitOk) first_failure = failure.code();
        }
    }
    return first_failure;
}

namespace {

int render_file(const Arguments& args, const fs::path& in_path, const fs::path& out_path,
                uint32_t block, const Tail& tail) {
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
    const bool quiet = args.has("quiet");

    refuse_outputs_over_inputs({{"OUT", out_path.string()}},
                               {{"IN", in_path.string()}, {"--eq", args.value("eq")}});
    AudioReader reader(in_path.string());
    const SF_INFO in_info = reader.info();
    const bool allow_truncated = args.has("allow-truncated");
    auto truncated = [&](int64_t promised, int64_t there) {
        const std::string what =
            format("%s is truncated: its header says %lld frames, %lld are there", in_name.c_str(),
                   static_cast<long long>(promised), static_cast<long long>(there));
        if (!allow_truncated)
            throw Failure(kExitInputUnreadable,
                          what + " (--allow-truncated renders what is there)");
        warn(what + "; rendering what is there");
    };
    if (reader.promised_frames() > 0) truncated(reader.promised_frames(), in_info.frames);
    if (in_info.channels < 1 || in_info.channels > 2)
        throw Failure(kExitUnsupportedFormat,
                      format("%s has %d channels; ORVELKAM processes mono and stereo files",
                             in_name.c_str(), in_info.channels));
    std::error_code ec;
    if (fs::is_directory(out_path, ec))
        throw Failure(kExitOutputFailed, out_path.string() + " is a folder; OUT must name a file");
    const fs::path named_format =
        args.has("format") ? fs::path("out." + args.value("format")) : out_path;
    OutputFormat out_format = choose_output_format(named_format, in_info, args.value("bits"));
    out_format.dither =
        !args.has("no-dither") && out_format.integer_bits > 0 && out_format.integer_bits <= 16;
    if (in_info.frames == 0 && tail.mode == Tail::kNone && !can_be_empty(out_format.format))
        throw Failure(kExitUnsupportedFormat, "libsndfile cannot write " +
                                                  describe_format(out_format.format) +
                                                  " without audio, and " + in_name + " holds none");
    if (is_stream(out_path.string()) && !can_stream(out_format.format))
        refuse_stream(out_format.format, out_name);

    auto session = Session::open(args);
    host::Plugin& plugin = session->plugin();
    if (!plugin.activate(in_info.samplerate, 1, block) || !plugin.start_processing())
        throw Failure(kExitPluginFailed,
                      format("ORVELKAM would not start at %d Hz", in_info.samplerate));

    OutputFile output(out_path.string());
    AudioWriter writer(output, out_format, in_info.samplerate, in_info.channels);
    writer.copy_strings_from(reader.handle());

    const auto started = std::chrono::steady_clock::now();
    const int channels = in_info.channels;
    host::AudioBuffers buffers(block);
    std::vector<float> in(static_cast<size_t>(block) * channels), out(in.size());
    double peak_in = 0, peak_out = 0;
    int64_t frames_in = 0, frames_out = 0;
    Progress progress(!quiet && stderr_is_terminal() && in_info.frames >= 10LL * in_info.samplerate,
                      in_info.frames, in_info.samplerate);

    auto run_block = [&](uint32_t frames) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            std::span<float> dst = buffers.input(ch);
            const uint32_t from = channels == 1 ? 0 : ch;  // mono runs as dual mono
            for (uint32_t i = 0; i < frames; ++i)
                dst[i] = in[static_cast<size_t>(i) * channels + from];
        }
        if (plugin.process(buffers, frames) == CLAP_PROCESS_ERROR)
            throw Failure(kExitInternal, "ORVELKAM reported a processing error");
        for (int ch = 0; ch < channels; ++ch) {
            std::span<float> src = buffers.output(static_cast<uint32_t>(ch));
            for (uint32_t i = 0; i < frames; ++i)
                out[static_cast<size_t>(i) * channels + ch] = src[i];
        }
        peak_out = peak(out.data(), static_cast<size_t>(frames) * channels, peak_out);
        writer.write(out.data(), frames);
        frames_out += frames;
    };

    while (const int64_t got = reader.read(in.data(), block)) {
        peak_in = peak(in.data(), static_cast<size_t>(got) * channels, peak_in);
        frames_in += got;
        run_block(static_cast<uint32_t>(got));
        progress.update(frames_in);
    }
    // Reading may also stop short of the header's promise without a sign at the start
    // (FLAC), or on an error part way.
    // A stream's header may hold a placeholder for a length it did not know (AU, WAV).
    const bool length_known = reader.length_known();
    if (!reader.error().empty() || (length_known && frames_in < in_info.frames)) {
        if (length_known && frames_in < in_info.frames && reader.promised_frames() == 0) {
            truncated(in_info.frames, frames_in);
        } else if (!reader.error().empty()) {
            const std::string what = format("read error in %s after %lld frames: ", in_name.c_str(),
                                            static_cast<long long>(frames_in)) +
                                     reader.error();
            if (!allow_truncated) throw Failure(kExitInputUnreadable, what);
            warn(what + "; rendering what was read");
        }
    }
    std::string tail_note;
    std::fill(in.begin(), in.end(), 0.0f);
    if (tail.mode == Tail::kPlugin || tail.mode == Tail::kSeconds) {
        const int64_t length = tail.mode == Tail::kPlugin
                                   ? plugin.tail_samples().value_or(0)
                                   : std::llround(tail.seconds * in_info.samplerate);
        for (int64_t left = length; left > 0;) {
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(left, block));
            run_block(n);
            left -= n;
        }
    } else if (tail.mode == Tail::kAuto) {
        // Until 100 ms in a row stay below -120 dBFS: a narrow low band rings for seconds,
        // far past the tail the plug-in reports for a DAW.
        constexpr float kQuiet = 1e-6f;
        const int64_t quiet_needed = in_info.samplerate / 10, limit = 60LL * in_info.samplerate;
        int64_t quiet = 0, appended = 0;
        while (quiet < quiet_needed && appended < limit) {
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(block, limit - appended));
            run_block(n);
            for (uint32_t i = 0; i < n; ++i) {
                bool silent = true;
                for (int ch = 0; ch < channels; ++ch)
                    silent =
                        silent && std::fabs(out[static_cast<size_t>(i) * channels + ch]) < kQuiet;
                quiet = silent ? quiet + 1 : 0;
            }
            appended += n;
        }
        tail_note = "tail " + duration_text(static_cast<double>(appended) / in_info.samplerate) +
                    (quiet < quiet_needed ? " (the 60 s limit, still ringing)" : "") + "; ";
    }
    progress.finish();
    plugin.stop_processing();
    writer.close();
    output.commit();

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double seconds = static_cast<double>(frames_out) / in_info.samplerate;
    const double input_seconds = static_cast<double>(frames_in) / in_info.samplerate;
    if (!quiet) {
        const std::string equalization = session->equalization_summary();
        std::fprintf(stderr, "%s: %s at %d Hz, %s, %s; %s%speak in %s, out %s; %.0fx real time\n",
                     out_name.c_str(), duration_text(seconds).c_str(), in_info.samplerate,
                     channels == 1 ? "mono" : "stereo", describe_format(out_format.format).c_str(),
                     equalization.empty() ? "" : ("equalization " + equalization + "; ").c_str(),
                     tail_note.c_str(), decibels_text(peak_in).c_str(),
                     decibels_text(peak_out).c_str(), elapsed > 0 ? input_seconds / elapsed : 0.0);
    }
    if (writer.clipped() > 0) {
        const double over = 20.0 * std::log10(peak_out);
        warn(format(
            "%llu samples clipped in the %s output (peak %+.1f dBFS); lower the output gain, "
            "for example --set \"Ausgang=%.1f dB\"",
            static_cast<unsigned long long>(writer.clipped()),
            describe_sample_type(out_format.format).c_str(), over,
            -std::ceil(std::max(over, 0.1) * 10) / 10));
    }
    return kExitOk;
}

}  // namespace

}  // namespace orvelkam::tool
