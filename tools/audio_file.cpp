#include "audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVELKAM_DITHER_AVX2 1
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli.h"
#include "output_file.h"

namespace orvelkam::tool {
namespace fs = std::filesystem;
namespace {

int subtype_of(int format) { return format & SF_FORMAT_SUBMASK; }
int major_of(int format) { return format & SF_FORMAT_TYPEMASK; }

int linear_pcm_bits(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

bool is_integer_encoding(int subtype) {
    switch (subtype) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return false;
    default: return true;
    }
}

struct Container {
    const char* extension;
    int major;
    int subtype;  // 0: chosen from the input
};

constexpr Container kContainers[] = {
    {"wav", SF_FORMAT_WAV, 0},
    {"wave", SF_FORMAT_WAV, 0},
    {"flac", SF_FORMAT_FLAC, 0},
    {"aif", SF_FORMAT_AIFF, 0},
    {"aiff", SF_FORMAT_AIFF, 0},
    {"aifc", SF_FORMAT_AIFF, 0},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {"caf", SF_FORMAT_CAF, 0},
    {"w64", SF_FORMAT_W64, 0},
    {"rf64", SF_FORMAT_RF64, 0},
    {"au", SF_FORMAT_AU, 0},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string format_field(int command, int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, command, &info, sizeof(info)) != 0 || !info.name) return "?";
    return info.name;
}

int bytes_per_sample(int subtype) {
    if (int bits = linear_pcm_bits(subtype)) return bits / 8;
    switch (subtype) {
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    default: return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Output format

OutputFormat choose_output_format(const fs::path& out, const SF_INFO& input,
                                  const std::string& bits) {
    const std::string extension = lower(out.extension().string());
    int major = major_of(input.format);
    int forced = 0;
    if (!extension.empty()) {
        const Container* container = nullptr;
        for (const auto& c : kContainers)
            if (extension == std::string(".") + c.extension) container = &c;
        if (!container) {
            std::string known;
            for (const auto& c : kContainers)
                known += std::string(known.empty() ? "" : ", ") + c.extension;
            throw Failure(kExitUnsupportedFormat,
                          "cannot write \"" + extension + "\" files; OUT may end in " + known +
                              " (or have no extension for the input's format)");
        }
        major = container->major;
        forced = container->subtype;
    }

    // Keep the input's sample type, else the nearest one the container takes.
    const int subtype = subtype_of(input.format);
    std::vector<int> candidates;
    if (!bits.empty()) {
        static const struct {
            const char* name;
            int subtype;
        } kBits[] = {{"16", SF_FORMAT_PCM_16},
                     {"24", SF_FORMAT_PCM_24},
                     {"32", SF_FORMAT_PCM_32},
                     {"f32", SF_FORMAT_FLOAT},
                     {"f64", SF_FORMAT_DOUBLE}};
        int wanted = 0;
        for (const auto& b : kBits)
            if (bits == b.name) wanted = b.subtype;
        if (!wanted)
            throw Failure(
                kExitUsage,
                "--bits takes 16, 24, 32 (integer PCM), f32 or f64 (float), not \"" + bits + "\"");
        SF_INFO check{};
        check.samplerate = input.samplerate;
        check.channels = input.channels;
        check.format = major | wanted;
        if (forced || !sf_format_check(&check))
            throw Failure(kExitUnsupportedFormat,
                          "--bits " + bits + " does not fit " +
                              format_field(SFC_GET_FORMAT_INFO, major) +
                              (forced ? ", which has its own encoding"
                                      : "; WAV, AIFF, CAF, W64 and RF64 take every --bits, "
                                        "FLAC 16 and 24"));
        candidates.push_back(wanted);
    } else if (forced) {
        candidates.push_back(forced);
    } else {
        // A codec (MP3, Vorbis, ADPCM …) stays only in its own container: sf_format_check
        // passes MP3 in WAV, which libsndfile then cannot write.
        // MP3 read from a WAV goes out as the container's own samples.
        const bool mpeg_elsewhere = !is_integer_encoding(subtype) && !bytes_per_sample(subtype) &&
                                    major != SF_FORMAT_MPEG && major != SF_FORMAT_OGG;
        if ((major == major_of(input.format) && !mpeg_elsewhere) || linear_pcm_bits(subtype) ||
            bytes_per_sample(subtype))
            candidates.push_back(subtype);
        switch (linear_pcm_bits(subtype)) {
        case 8:
            candidates.insert(candidates.end(),
                              {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16});
            break;
        case 16: candidates.push_back(SF_FORMAT_PCM_16); break;
        case 24: candidates.push_back(SF_FORMAT_PCM_24); break;
        case 32: candidates.insert(candidates.end(), {SF_FORMAT_PCM_32, SF_FORMAT_PCM_24}); break;
        default:
            if (!is_integer_encoding(subtype)) candidates.push_back(SF_FORMAT_FLOAT);
            candidates.insert(candidates.end(), {SF_FORMAT_PCM_24, SF_FORMAT_PCM_16});
        }
    }
    for (int candidate : candidates) {
        SF_INFO check{};
        check.samplerate = input.samplerate;
        check.channels = input.channels;
        check.format = major | candidate;
        if (sf_format_check(&check)) {
            OutputFormat chosen;
            chosen.format = check.format;
            chosen.integer_bits = linear_pcm_bits(candidate);
            chosen.integer = is_integer_encoding(candidate);
            return chosen;
        }
    }
    throw Failure(
        kExitUnsupportedFormat,
        format("libsndfile cannot write %s with %d channel(s) at %d Hz",
               format_field(SFC_GET_FORMAT_INFO, major).c_str(), input.channels, input.samplerate));
}

bool can_be_empty(int format) { return subtype_of(format) != SF_FORMAT_OPUS; }

bool can_stream(int format) {
    switch (major_of(format)) {
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_AU:
    case SF_FORMAT_RAW:
    case SF_FORMAT_MPEG: return true;
    default: return false;
    }
}

void refuse_stream(int format, const std::string& where) {
    throw Failure(kExitUnsupportedFormat,
                  "cannot write " + describe_format(format) + " into " + where +
                      ", a pipe, FIFO or socket: that format goes back to its header at the "
                      "end; FLAC, Ogg, Opus, MP3 and AU can be written there");
}

std::string describe_sample_type(int format) {
    const int subtype = subtype_of(format);
    if (int bits = linear_pcm_bits(subtype)) return std::to_string(bits) + "-bit PCM";
    if (subtype == SF_FORMAT_FLOAT) return "32-bit float";
    if (subtype == SF_FORMAT_DOUBLE) return "64-bit float";
    return format_field(SFC_GET_FORMAT_INFO, subtype);
}

std::string describe_format(int format) {
    const std::string kind = describe_sample_type(format);
    std::string container = format_field(SFC_GET_FORMAT_INFO, major_of(format));
    if (auto paren = container.find(" ("); paren != std::string::npos) container.resize(paren);
    return kind + ", " + container;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Room for the header and the chunks before and after the audio in a 32-bit container.
constexpr uint64_t kHeaderRoom = 1 << 16;
constexpr uint64_t k32BitDataLimit = 0xFFFFFFFFull - kHeaderRoom;

bool has_32_bit_sizes(int major) {
    return major == SF_FORMAT_WAV || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU;
}

std::string gib_text(uint64_t bytes) {
    return format("%.2f GiB", static_cast<double>(bytes) / (1ull << 30));
}

SF_VIRTUAL_IO g_sink = {
    [](void* s) -> sf_count_t {
        auto& stream = *static_cast<AudioWriterStream*>(s);
        if (!stream.seekable) return stream.position;
        struct stat st {};
        return fstat(stream.fd, &st) == 0 ? st.st_size : -1;
    },
    [](sf_count_t offset, int whence, void* s) -> sf_count_t {
        auto& stream = *static_cast<AudioWriterStream*>(s);
        if (stream.seekable) {
            const off_t at = lseek(stream.fd, offset, whence);
            if (at < 0 && stream.error == 0) stream.error = errno;
            return at;
        }
        // libsndfile takes a pipe's seeks as done, and the FLAC encoder's final STREAMINFO
        // update would land behind the audio, where readers see a damaged stream. Here the
        // seek back fails, and what the encoder writes after it (only that update) is dropped.
        const sf_count_t target = whence == SEEK_CUR ? stream.position + offset : offset;
        if (whence != SEEK_END && target == stream.position) return target;
        stream.behind = true;
        return -1;
    },
    [](void*, sf_count_t, void*) -> sf_count_t { return 0; },
    [](const void* data, sf_count_t count, void* s) -> sf_count_t {
        auto& stream = *static_cast<AudioWriterStream*>(s);
        if (stream.behind) return count;  // the encoder ignores the failed seek
        if (stream.error != 0) return 0;
        const char* at = static_cast<const char*>(data);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(stream.fd, at + done, static_cast<size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stream.error = n < 0 ? errno : EIO;
                break;
            }
            done += n;
        }
        stream.position += done;
#ifdef __linux__
        // The disk starts on what is written while the render goes on, so that the fsync
        // before the output is named finds little left. Only a start: errors come from fsync.
        constexpr sf_count_t kWriteBackStep = sf_count_t{8} << 20;
        stream.unsynced += done;
        if (stream.write_back && stream.unsynced >= kWriteBackStep) {
            sync_file_range(stream.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            stream.unsynced = 0;
        }
#endif
        return done;
    },
    [](void* s) -> sf_count_t {
        auto& stream = *static_cast<AudioWriterStream*>(s);
        return stream.seekable ? lseek(stream.fd, 0, SEEK_CUR) : stream.position;
    },
};

}  // namespace

OutputFormat fit_output_length(OutputFormat output, int channels, int64_t least, int64_t most,
                               const std::string& where) {
    const int major = major_of(output.format);
    output.frame_bytes = bytes_per_sample(subtype_of(output.format)) * channels;
    if (!has_32_bit_sizes(major) || output.frame_bytes == 0) return output;
    const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(least, 0)) *
                           static_cast<uint64_t>(output.frame_bytes);
    const bool certain_fit =
        most >= 0 && static_cast<uint64_t>(most) * output.frame_bytes <= k32BitDataLimit;
    if (certain_fit) return output;
    if (major == SF_FORMAT_WAV) {
        output.format = SF_FORMAT_RF64 | subtype_of(output.format);
        output.rf64_downgrade = bytes <= k32BitDataLimit;
        return output;
    }
    output.data_limit = k32BitDataLimit;
    if (bytes > k32BitDataLimit)
        throw Failure(kExitUnsupportedFormat,
                      format("%lld frames of %s need %s, more than %s can hold (4 GiB); write "
                             "RF64, W64 or CAF instead (--format rf64); %s is not written",
                             static_cast<long long>(least),
                             describe_sample_type(output.format).c_str(), gib_text(bytes).c_str(),
                             format_field(SFC_GET_FORMAT_INFO, major).c_str(), where.c_str()));
    return output;
}

AudioWriter::AudioWriter(OutputFile& out, const OutputFormat& output, int rate, int channels)
    : path_(out.name() == "-" ? "standard output" : out.name()),
      format_(output),
      channels_(channels) {
    // splitmix64 spreads one fixed seed over the dither's generators.
    uint64_t seed = 0x2545f4914f6cdd1dULL;
    for (uint64_t& state : noise_) {
        uint64_t z = seed += 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        state = z ^ (z >> 31);
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = output.format;
    stream_.fd = out.descriptor();
    stream_.seekable = out.seekable();
    stream_.write_back = out.replaces();
    // A pipe of a format that announces its streaming in the header (AU) is left to
    // libsndfile, which sees the pipe; everything else goes through the sink.
    if (stream_.seekable || major_of(output.format) == SF_FORMAT_FLAC)
        file_ = sf_open_virtual(&g_sink, SFM_WRITE, &info, &stream_);
    else file_ = sf_open_fd(out.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (!file_) {
        const int error = sf_error(nullptr);
        const std::string what = describe_format(output.format);
        if (stream_.error != 0)
            throw Failure(kExitOutputFailed, "cannot write " + path_ + " as " + what + ": " +
                                                 std::strerror(stream_.error));
        if (!out.seekable()) refuse_stream(output.format, path_);
        throw Failure(error == SF_ERR_SYSTEM ? kExitOutputFailed : kExitUnsupportedFormat,
                      "cannot write " + path_ + " as " + what + format(" at %d Hz: ", rate) +
                          sf_strerror(nullptr));
    }
    check_stream();
    if (output.rf64_downgrade) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Companded and compressed integer encodings: let libsndfile clip rather than wrap.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

void AudioWriter::check_stream() const {
    if (stream_.error != 0)
        throw Failure(kExitOutputFailed, "cannot write " + path_ + " as " +
                                             describe_format(format_.format) + ": " +
                                             std::strerror(stream_.error));
}

int AudioWriter::written_format() const {
    if (format_.rf64_downgrade &&
        static_cast<uint64_t>(frames_) * format_.frame_bytes <= k32BitDataLimit)
        return SF_FORMAT_WAV | subtype_of(format_.format);
    return format_.format;
}

AudioWriter::~AudioWriter() {
    if (file_) sf_close(file_);
}

void AudioWriter::copy_strings_from(SNDFILE* source) {
    if (!source) return;  // MP3 is read without libsndfile
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind)
        if (const char* text = sf_get_string(source, kind)) sf_set_string(file_, kind, text);
}

namespace {

// Rounds to the nearest integer, ties to even, in the default rounding mode: below 2^51
// adding and taking away 1.5 * 2^52 does that without a library call.
double nearest(double v) {
    constexpr double kShift = 0x1.8p52;
    return (v + kShift) - kShift;
}

uint64_t xorshift64(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// The top 52 bits as a double, uniform in [-0.5, 0.5).
double centered_uniform(uint64_t bits) {
    return std::bit_cast<double>(bits >> 12 | 0x3ff0000000000000ull) - 1.5;
}

#ifdef __SSE2__
// What round_to_grid does with dither, two samples per instruction, bit for bit the same
// (the same generator for each sample); returns how many samples it took, a multiple of 4.
template <typename Word>
int64_t round_to_grid_sse2(const float* in, Word* out, int64_t samples, int bits, uint64_t* lanes,
                           uint64_t& clipped) {
    const double scale = std::ldexp(1.0, bits - 1);
    const __m128d factor = _mm_set1_pd(scale), top = _mm_set1_pd(scale - 1),
                  bottom = _mm_set1_pd(-scale), below = _mm_set1_pd(-scale - 2),
                  above = _mm_set1_pd(scale + 1), shift = _mm_set1_pd(0x1.8p52),
                  middle = _mm_set1_pd(1.5);
    const __m128i exponent = _mm_set1_epi64x(0x3ff0000000000000ll);
    const __m128i justify = _mm_cvtsi32_si128(static_cast<int>(8 * sizeof(Word)) - bits);
    // Sample i % 4 == k draws from lanes 2k and 2k + 1: the low halves serve even samples.
    __m128i first[2], second[2];
    for (int k = 0; k < 2; ++k) {
        first[k] = _mm_set_epi64x(static_cast<int64_t>(lanes[4 * k + 2]),
                                  static_cast<int64_t>(lanes[4 * k]));
        second[k] = _mm_set_epi64x(static_cast<int64_t>(lanes[4 * k + 3]),
                                   static_cast<int64_t>(lanes[4 * k + 1]));
    }
    auto uniform = [&](__m128i& x) {
        x = _mm_xor_si128(x, _mm_slli_epi64(x, 13));
        x = _mm_xor_si128(x, _mm_srli_epi64(x, 7));
        x = _mm_xor_si128(x, _mm_slli_epi64(x, 17));
        return _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(x, 12), exponent)), middle);
    };
    auto nearest2 = [&](__m128d v) { return _mm_sub_pd(_mm_add_pd(v, shift), shift); };
    uint64_t fitted = 0;
    auto two = [&](const float* at, int k) {
        __m128d v =
            _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
        // max and min give their second operand for a NaN: it stays NaN, as in the scalar code.
        v = _mm_min_pd(above, _mm_max_pd(below, _mm_mul_pd(v, factor)));
        __m128d r = nearest2(v);
        const __m128d tpdf = _mm_add_pd(uniform(first[k]), uniform(second[k]));
        r = nearest2(_mm_add_pd(v, _mm_and_pd(_mm_cmpneq_pd(v, r), tpdf)));
        const __m128d fits = _mm_and_pd(_mm_cmpge_pd(r, bottom), _mm_cmple_pd(r, top));
        const int mask = _mm_movemask_pd(fits);  // std::popcount is a call without -mpopcnt
        fitted += static_cast<uint64_t>((mask & 1) + (mask >> 1));
        const __m128d kept =
            _mm_and_pd(_mm_min_pd(_mm_max_pd(r, bottom), top), _mm_cmpord_pd(r, r));
        return _mm_cvttpd_epi32(kept);
    };
    int64_t i = 0;
    for (; i + 4 <= samples; i += 4) {
        const __m128i words =
            _mm_sll_epi32(_mm_unpacklo_epi64(two(in + i, 0), two(in + i + 2, 1)), justify);
        if constexpr (sizeof(Word) == 2)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(words, words));
        else _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), words);
    }
    clipped += static_cast<uint64_t>(i) - fitted;
    for (int k = 0; k < 2; ++k) {
        alignas(16) uint64_t a[2], b[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(a), first[k]);
        _mm_store_si128(reinterpret_cast<__m128i*>(b), second[k]);
        lanes[4 * k] = a[0], lanes[4 * k + 2] = a[1];
        lanes[4 * k + 1] = b[0], lanes[4 * k + 3] = b[1];
    }
    return i;
}
#endif

#ifdef ORVELKAM_DITHER_AVX2
// The same again, four samples per instruction, for processors that have AVX2 (chosen at
// run time); sample i % 4 == k draws from lanes 2k and 2k + 1 as above. GCC gives lambdas
// no target of their own, so the steps are functions.
#define ORVELKAM_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct Avx2Grid {
    __m256d factor, top, bottom, below, above, shift, middle;
    __m256i exponent, first, second;
    __m256i fitted;  // minus the count of samples that fit, per lane
    __m128i justify;
};

ORVELKAM_AVX2 __m256d avx2_uniform(__m256i& x, const Avx2Grid& g) {
    x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 13));
    x = _mm256_xor_si256(x, _mm256_srli_epi64(x, 7));
    x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 17));
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(x, 12), g.exponent)),
                         g.middle);
}

ORVELKAM_AVX2 __m256d avx2_nearest(__m256d v, const Avx2Grid& g) {
    return _mm256_sub_pd(_mm256_add_pd(v, g.shift), g.shift);
}

ORVELKAM_AVX2 __m128i avx2_four(const float* at, Avx2Grid& g) {
    __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(at));
    v = _mm256_min_pd(g.above, _mm256_max_pd(g.below, _mm256_mul_pd(v, g.factor)));
    __m256d r = avx2_nearest(v, g);
    const __m256d tpdf = _mm256_add_pd(avx2_uniform(g.first, g), avx2_uniform(g.second, g));
    r = avx2_nearest(_mm256_add_pd(v, _mm256_and_pd(_mm256_cmp_pd(v, r, _CMP_NEQ_UQ), tpdf)), g);
    const __m256d fits =
        _mm256_and_pd(_mm256_cmp_pd(r, g.bottom, _CMP_GE_OQ), _mm256_cmp_pd(r, g.top, _CMP_LE_OQ));
    g.fitted = _mm256_add_epi64(g.fitted, _mm256_castpd_si256(fits));
    const __m256d kept = _mm256_and_pd(_mm256_min_pd(_mm256_max_pd(r, g.bottom), g.top),
                                       _mm256_cmp_pd(r, r, _CMP_ORD_Q));
    return _mm_sll_epi32(_mm256_cvttpd_epi32(kept), g.justify);
}

template <typename Word>
__attribute__((target("avx2"))) int64_t round_to_grid_avx2(const float* in, Word* out,
                                                           int64_t samples, int bits,
                                                           uint64_t* lanes, uint64_t& clipped) {
    const double scale = std::ldexp(1.0, bits - 1);
    Avx2Grid g;
    g.factor = _mm256_set1_pd(scale);
    g.top = _mm256_set1_pd(scale - 1);
    g.bottom = _mm256_set1_pd(-scale);
    g.below = _mm256_set1_pd(-scale - 2);
    g.above = _mm256_set1_pd(scale + 1);
    g.shift = _mm256_set1_pd(0x1.8p52);
    g.middle = _mm256_set1_pd(1.5);
    g.exponent = _mm256_set1_epi64x(0x3ff0000000000000ll);
    g.justify = _mm_cvtsi32_si128(static_cast<int>(8 * sizeof(Word)) - bits);
    auto lane = [&](int k) { return static_cast<int64_t>(lanes[k]); };
    g.first = _mm256_set_epi64x(lane(6), lane(4), lane(2), lane(0));
    g.second = _mm256_set_epi64x(lane(7), lane(5), lane(3), lane(1));
    g.fitted = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        const __m128i low = avx2_four(in + i, g), high = avx2_four(in + i + 4, g);
        if constexpr (sizeof(Word) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(low, high));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), high);
        }
    }
    if (i + 4 <= samples) {
        const __m128i words = avx2_four(in + i, g);
        if constexpr (sizeof(Word) == 2)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(words, words));
        else _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), words);
        i += 4;
    }
    alignas(32) int64_t count[4], a[4], b[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(count), g.fitted);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), g.first);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), g.second);
    clipped += static_cast<uint64_t>(i + count[0] + count[1] + count[2] + count[3]);
    for (int k = 0; k < 4; ++k) {
        lanes[2 * k] = static_cast<uint64_t>(a[k]);
        lanes[2 * k + 1] = static_cast<uint64_t>(b[k]);
    }
    return i;
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Rounds `in` to the grid of `bits`-bit PCM, full scale 2^(bits-1), into `out`; returns how
// many samples did not fit and were clipped. `noise` holds four pairs of generators: sample
// i takes one uniform from each of pair i % 4, so the two are independent and no sample
// waits for the one before it.
template <bool kDither, typename Word>
uint64_t round_to_grid(const float* in, Word* out, int64_t samples, int bits, uint64_t* noise) {
    const double scale = std::ldexp(1.0, bits - 1);
    const double top = scale - 1, bottom = -scale;
    const int64_t justify = int64_t{1} << (8 * sizeof(Word) - bits);
    uint64_t clipped = 0;
    uint64_t lanes[8];  // in registers while the loop runs
    std::copy(noise, noise + 8, lanes);
    auto one = [&](int64_t i, int pair) __attribute__((always_inline)) {
        // Far out of range is clipped the same as just out of range; the rounding trick
        // then holds for every value. A NaN stays NaN and is counted.
        const double v = std::clamp(static_cast<double>(in[i]) * scale, bottom - 2, top + 2);
        double r = nearest(v);
        // What the grid holds exactly stays exact (a flat render of a 16-bit file is bit
        // for bit); the rest gets triangular noise of one step before rounding, which
        // turns the rounding's distortion into a constant hiss.
        if constexpr (kDither) {
            const double tpdf = centered_uniform(xorshift64(lanes[2 * pair])) +
                                centered_uniform(xorshift64(lanes[2 * pair + 1]));
            r = nearest(v + (v != r ? tpdf : 0.0));
        }
        if (!(r >= bottom && r <= top)) [[unlikely]] {
            ++clipped;
            r = std::isnan(r) ? 0 : std::clamp(r, bottom, top);
        }
        out[i] = static_cast<Word>(static_cast<int64_t>(r) * justify);
    };
    int64_t i = 0;
#ifdef ORVELKAM_DITHER_AVX2
    if constexpr (kDither)
        if (has_avx2()) i = round_to_grid_avx2(in, out, samples, bits, lanes, clipped);
#endif
#ifdef __SSE2__
    if constexpr (kDither)
        if (i == 0) i = round_to_grid_sse2(in, out, samples, bits, lanes, clipped);
#endif
    // Written out, so that every generator has a fixed place and stays in a register.
    for (; i + 4 <= samples; i += 4) {
        one(i, 0);
        one(i + 1, 1);
        one(i + 2, 2);
        one(i + 3, 3);
    }
    if (i < samples) one(i, 0);
    if (i + 1 < samples) one(i + 1, 1);
    if (i + 2 < samples) one(i + 2, 2);
    std::copy(lanes, lanes + 8, noise);
    return clipped;
}

}  // namespace

void AudioWriter::write(const float* interleaved, int64_t frames) {
    const int64_t samples = frames * channels_;
    sf_count_t written = 0;
    if (format_.integer_bits) {
        // Round to the nearest step of the output's own resolution and count what does
        // not fit; libsndfile would scale by 2^(n-1)-1 and truncate the rest. 16-bit
        // words go to libsndfile as they are stored, without its conversion.
        const int bits = format_.integer_bits;
        auto round = [&](auto* out) {
            clipped_ += format_.dither
                            ? round_to_grid<true>(interleaved, out, samples, bits, noise_)
                            : round_to_grid<false>(interleaved, out, samples, bits, noise_);
        };
        if (bits == 16) {
            shorts_.resize(static_cast<size_t>(samples));
            round(shorts_.data());
            written = sf_writef_short(file_, shorts_.data(), frames);
        } else {
            ints_.resize(static_cast<size_t>(samples));
            round(ints_.data());
            written = sf_writef_int(file_, ints_.data(), frames);
        }
    } else {
        if (format_.integer) {
            for (int64_t i = 0; i < samples; ++i)
                if (!(std::fabs(interleaved[i]) <= 1.0f)) ++clipped_;
        }
        written = sf_writef_float(file_, interleaved, frames);
    }
    check_stream();
    if (written != frames)
        throw Failure(kExitOutputFailed, "write error in " + path_ + ": " + sf_strerror(file_));
    frames_ += frames;
    if (format_.data_limit &&
        static_cast<uint64_t>(frames_) * format_.frame_bytes > format_.data_limit)
        throw Failure(kExitUnsupportedFormat,
                      "the render grew past 4 GiB, more than " + describe_format(format_.format) +
                          " can hold; write RF64, W64 or CAF instead (--format rf64); " + path_ +
                          " is not written");
}

void AudioWriter::close() {
    if (!file_) return;
    if (frames_ == 0) {
        if (!can_be_empty(format_.format))
            throw Failure(kExitUnsupportedFormat,
                          "libsndfile cannot write " + describe_format(format_.format) +
                              " without audio; " + path_ + " is not written");
        // FLAC and MP3 write their headers with the first samples; without any, the file
        // would stay empty and no reader would take it.
        const int major = major_of(format_.format);
        if (major == SF_FORMAT_FLAC || major == SF_FORMAT_MPEG)
            sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
    sf_write_sync(file_);
    const int error = sf_error(file_);
    const std::string reason = sf_strerror(file_);
    const int closed = sf_close(file_);
    file_ = nullptr;
    check_stream();
    if (error != SF_ERR_NO_ERROR || closed != 0)
        throw Failure(kExitOutputFailed, "cannot finish " + path_ + ": " + reason);
}

}  // namespace orvelkam::tool
