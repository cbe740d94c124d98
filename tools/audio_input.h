// Reading audio: files and standard input through libsndfile, MP3 (also MP3 inside WAV)
// through libmpg123, and what the header promises, so that a cut file is not taken whole.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvelkam::tool {

// What a header says about the audio, read from its first bytes.
struct HeaderFacts {
    enum Kind { kOther, kWav, kRf64, kW64, kAiff, kAu, kCaf, kFlac, kOgg, kMp3 } kind = kOther;
    int codec = -1;            // the WAV family's format tag
    int64_t rate = -1;         // the WAV family's sample rate; -1 when not read
    int64_t data_offset = -1;  // where the audio starts; -1 when the bytes do not reach it
    int64_t data_bytes = -1;   // the audio's size the header promises; -1 unknown (streaming)
    int64_t ds64_at = -1;      // RF64: where its ds64 chunk's body starts
};
HeaderFacts read_header_facts(const unsigned char* bytes, size_t size);

// Claims standard input for `what` ("IN", "--eq"). Throws Failure where another has it
// already, or where it is a terminal, which would wait for typed input.
void take_standard_input(const std::string& what);

class ByteStream;
class Mp3Decoder;
class StdinFeeder;

class AudioReader {
public:
    explicit AudioReader(const std::string& path);  // throws Failure
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    const SF_INFO& info() const { return info_; }
    // Interleaved samples, full scale ±1; returns the frames read, 0 at the end or after
    // a read error (then error() says what it was).
    int64_t read(float* interleaved, int64_t frames);
    SNDFILE* handle() { return file_; }  // null for MP3

    // The frames the header promises where that is more than the file holds (libsndfile
    // then reads only what is there, without a word); 0 when nothing is missing.
    int64_t promised_frames() const { return promised_frames_; }
    // True where info().frames is a length the input promises, not a guess or a
    // streaming placeholder: reading fewer frames than that means a cut input.
    bool length_known() const { return length_known_; }
    const std::string& error() const { return error_; }

private:
    void open_file(const std::string& path);
    void open_standard_input();
    void open_mp3(std::unique_ptr<ByteStream> bytes, int container);
    void open_sndfile(std::unique_ptr<ByteStream> bytes, const HeaderFacts& facts);
    void refuse_unreadable(const HeaderFacts& facts);
    void open_ogg_chain(int fd, int64_t size, const std::vector<int64_t>& starts);
    bool next_link(size_t index);
    void read_pcm16_directly(int fd, const HeaderFacts& facts, int64_t size);
    int64_t read_pcm16(float* interleaved, int64_t frames);

    std::string name_;
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    int64_t promised_frames_ = 0;
    bool length_known_ = false;
    int64_t frames_read_ = 0;
    std::string error_;
    std::unique_ptr<ByteStream> bytes_;  // what libsndfile reads through, where not a plain file
    std::unique_ptr<Mp3Decoder> mp3_;
    std::unique_ptr<StdinFeeder> feeder_;
    bool chained_ogg_check_ = false;  // Ogg from standard input: look behind its end
    std::vector<std::pair<int64_t, int64_t>> links_;  // chained Ogg: each stream's bytes
    size_t link_ = 0;
    // 16-bit PCM in a little-endian WAV family file, read past libsndfile (whose conversion
    // it repeats exactly); -1 where libsndfile reads.
    int pcm16_fd_ = -1;
    int64_t pcm16_offset_ = 0;
    std::vector<int16_t> pcm16_;
};

}  // namespace orvelkam::tool
