// Audio files through libsndfile: choosing the output format from a file name, writing
// with exact rounding for integer samples, and a file that only appears under its name
// once it is complete. Reading is in audio_input.h.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_input.h"

namespace orvelkam::tool {

struct OutputFormat {
    int format = 0;        // libsndfile's major | subtype
    int integer_bits = 0;  // 8 … 32 for linear PCM that we round ourselves, else 0
    bool integer = false;  // any integer encoding, PCM or companded: it can clip
    bool dither = false;   // TPDF dither before rounding (16-bit PCM and narrower)
    // Set by fit_output_length: RF64 that becomes a plain WAV when the audio fits, and
    // the most audio bytes a container with 32-bit sizes can hold (0: no such limit).
    bool rf64_downgrade = false;
    uint64_t data_limit = 0;
    int frame_bytes = 0;  // bytes per frame of uncompressed audio, 0 for codecs
};

// Makes `output` fit a render of `least` to `most` frames (`most` < 0: unknown): a WAV
// that may pass 4 GiB becomes RF64 (plain WAV again when the audio fits), and another
// format with 32-bit sizes that certainly cannot hold the audio is refused (exit 4)
// before anything is written; where that is not certain, the writer refuses on the way.
OutputFormat fit_output_length(OutputFormat output, int channels, int64_t least, int64_t most,
                               const std::string& where);

// The format OUT's extension names (the input's when it has none), keeping the input's
// sample type where that format allows it. Throws Failure for what cannot be written.
// `bits` ("16", "24", "32", "f32", "f64"; empty for the input's) names the sample type.
OutputFormat choose_output_format(const std::filesystem::path& out, const SF_INFO& input,
                                  const std::string& bits = {});
// False for a format that libsndfile cannot write as a file without audio (Opus).
bool can_be_empty(int format);
// True for a format that libsndfile writes in one pass, without going back to its header.
bool can_stream(int format);
// The refusal for a format that cannot go into the pipe, FIFO or socket `where`.
[[noreturn]] void refuse_stream(int format, const std::string& where);
std::string describe_format(int format);       // "16-bit PCM, FLAC"
std::string describe_sample_type(int format);  // "16-bit PCM"

class OutputFile;

// Every byte an encoder writes goes through here, so that a full disk is seen even where
// an encoder does not pass the error on (MP3).
struct AudioWriterStream {
    int fd = -1;
    bool seekable = true;
    sf_count_t position = 0;  // for a pipe
    bool behind = false;      // a seek back on a pipe failed: the audio is all out
    int error = 0;            // errno of the first failed write or seek
    bool write_back = false;  // a file that is synced before it gets its name
    sf_count_t unsynced = 0;  // bytes written since the disk was last told to catch up
};

class AudioWriter {
public:
    // Writes into `out`, which must outlive the writer. Throws Failure.
    AudioWriter(OutputFile& out, const OutputFormat& output, int rate, int channels);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void copy_strings_from(SNDFILE* source);
    void write(const float* interleaved, int64_t frames);  // throws Failure
    void close();                                          // throws Failure
    uint64_t clipped() const { return clipped_; }
    int written_format() const;  // RF64 that went out as WAV says WAV
    // False where the encoded stream depends on how many frames each write() hands over
    // (libvorbis decides its blocks on what it has been given so far).
    bool any_write_size() const { return (format_.format & SF_FORMAT_SUBMASK) != SF_FORMAT_VORBIS; }

private:
    std::string path_;
    OutputFormat format_;
    int channels_;
    SNDFILE* file_ = nullptr;
    std::vector<int32_t> ints_;
    std::vector<int16_t> shorts_;  // 16-bit PCM goes to libsndfile as it is written
    uint64_t clipped_ = 0;
    int64_t frames_ = 0;
    AudioWriterStream stream_;
    void check_stream() const;  // throws Failure for what the system refused
    uint64_t noise_[8];  // the dither's generators, from a fixed seed: same render, same bits
};

}  // namespace orvelkam::tool
