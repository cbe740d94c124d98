#include "audio_input.h"

#include <fcntl.h>
#include <mpg123.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "audio_file.h"
#include "cli.h"

namespace orvelkam::tool {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Headers

namespace {

uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint64_t be64(const unsigned char* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
bool is(const unsigned char* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// No file reaches these sizes: a writer that could not go back put them there.
constexpr uint64_t kNoFileIsThatLarge = uint64_t{1} << 62;

// The sizes that writers into a pipe leave in a 32-bit field: ffmpeg's all ones, sox's
// "about 2 GiB" rounded down to whole frames, and 0.
bool riff_placeholder(uint32_t size) {
    return size == 0 || size == 0xFFFFFFFFu || (size >= 0x7FFFE000u && size <= 0x7FFFFFFFu);
}
bool aiff_placeholder(uint32_t size) {
    return size == 0 || size == 0xFFFFFFFFu || (size >= 0x7F000000u && size <= 0x7F000010u);
}

void read_riff(const unsigned char* b, size_t n, bool rf64, HeaderFacts& facts) {
    uint64_t ds64_data = 0;
    for (size_t at = 12; at + 8 <= n;) {
        const uint32_t size = le32(b + at + 4);
        const unsigned char* body = b + at + 8;
        const size_t room = n - at - 8;
        if (is(b + at, "ds64") && room >= 16) {
            ds64_data = le64(body + 8);
            facts.ds64_at = static_cast<int64_t>(at + 8);
        }
        if (is(b + at, "fmt ") && room >= 2) {
            facts.codec = body[0] | body[1] << 8;
            if (room >= 8) facts.rate = le32(body + 4);
            if (facts.codec == 0xFFFE && size >= 26 && room >= 26)
                facts.codec = body[24] | body[25] << 8;  // the sub-format's first two bytes
        }
        if (is(b + at, "data")) {
            facts.data_offset = static_cast<int64_t>(at + 8);
            if (rf64 && size == 0xFFFFFFFFu) {
                if (ds64_data > 0 && ds64_data < kNoFileIsThatLarge)
                    facts.data_bytes = static_cast<int64_t>(ds64_data);
            } else if (!riff_placeholder(size)) {
                facts.data_bytes = size;
            }
            return;
        }
        at += 8 + static_cast<size_t>(size) + (size & 1);
        if (size > n) return;
    }
}

void read_w64(const unsigned char* b, size_t n, HeaderFacts& facts) {
    // 16-byte GUIDs that begin with the chunk's name; 64-bit sizes that count the 24 bytes
    // of the chunk's own header; chunks aligned to 8 bytes.
    for (size_t at = 40; at + 24 <= n;) {
        const uint64_t size = le64(b + at + 16);
        if (is(b + at, "fmt ") && n >= at + 26) facts.codec = b[at + 24] | b[at + 25] << 8;
        if (is(b + at, "fmt ") && n >= at + 32) facts.rate = le32(b + at + 28);
        if (is(b + at, "data")) {
            facts.data_offset = static_cast<int64_t>(at + 24);
            if (size >= 24 && size < kNoFileIsThatLarge)
                facts.data_bytes = static_cast<int64_t>(size - 24);
            return;
        }
        if (size < 24 || size > n) return;
        at += static_cast<size_t>((size + 7) & ~uint64_t{7});
    }
}

void read_aiff(const unsigned char* b, size_t n, HeaderFacts& facts) {
    for (size_t at = 12; at + 16 <= n;) {
        const uint32_t size = be32(b + at + 4);
        if (is(b + at, "SSND")) {
            const uint32_t offset = be32(b + at + 8);
            facts.data_offset = static_cast<int64_t>(at) + 16 + offset;
            if (!aiff_placeholder(size) && size >= 8 + offset) facts.data_bytes = size - 8 - offset;
            return;
        }
        at += 8 + static_cast<size_t>(size) + (size & 1);
        if (size > n) return;
    }
}

void read_caf(const unsigned char* b, size_t n, HeaderFacts& facts) {
    for (size_t at = 8; at + 12 <= n;) {
        const int64_t size = static_cast<int64_t>(be64(b + at + 4));
        if (is(b + at, "data")) {
            facts.data_offset = static_cast<int64_t>(at) + 16;  // after the edit count
            if (size >= 4) facts.data_bytes = size - 4;         // -1: up to the end
            return;
        }
        if (size < 0 || static_cast<uint64_t>(size) > n) return;
        at += 12 + static_cast<size_t>(size);
    }
}

}  // namespace

HeaderFacts read_header_facts(const unsigned char* b, size_t n) {
    HeaderFacts facts;
    if (n >= 12 && is(b, "RIFF") && is(b + 8, "WAVE")) {
        facts.kind = HeaderFacts::kWav;
        read_riff(b, n, false, facts);
    } else if (n >= 12 && (is(b, "RF64") || is(b, "BW64")) && is(b + 8, "WAVE")) {
        facts.kind = HeaderFacts::kRf64;
        read_riff(b, n, true, facts);
    } else if (n >= 40 && is(b, "riff") && is(b + 24, "wave")) {
        facts.kind = HeaderFacts::kW64;
        read_w64(b, n, facts);
    } else if (n >= 12 && is(b, "FORM") && (is(b + 8, "AIFF") || is(b + 8, "AIFC"))) {
        facts.kind = HeaderFacts::kAiff;
        read_aiff(b, n, facts);
    } else if (n >= 24 && is(b, ".snd")) {
        facts.kind = HeaderFacts::kAu;
        facts.data_offset = be32(b + 4);
        if (be32(b + 8) != 0xFFFFFFFFu) facts.data_bytes = be32(b + 8);  // AU's "unknown"
    } else if (n >= 8 && is(b, "caff")) {
        facts.kind = HeaderFacts::kCaf;
        read_caf(b, n, facts);
    } else if (n >= 4 && is(b, "fLaC")) {
        facts.kind = HeaderFacts::kFlac;
    } else if (n >= 4 && is(b, "OggS")) {
        facts.kind = HeaderFacts::kOgg;
    } else if ((n >= 3 && std::memcmp(b, "ID3", 3) == 0) ||
               (n >= 2 && b[0] == 0xFF && (b[1] & 0xE6) == 0xE2)) {
        facts.kind = HeaderFacts::kMp3;  // a tag, or the sync word of a layer I-III frame
    }
    return facts;
}

namespace {

constexpr bool is_mpeg_codec(int codec) { return codec == 0x50 || codec == 0x55; }

// Pages of an Ogg stream: a stream that begins after another ended is chained.
class OggChainWatch {
public:
    void feed(const unsigned char* p, size_t n) {
        while (n > 0 && !lost_) {
            if (skip_ > 0) {
                const size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, n));
                skip_ -= k;
                p += k;
                n -= k;
                position_ += k;
                continue;
            }
            if (header_.empty()) page_at_ = position_;
            const size_t want = header_.size() < 27 ? 27 : 27 + header_[26];
            const size_t k = std::min(n, want - header_.size());
            header_.insert(header_.end(), p, p + k);
            p += k;
            n -= k;
            position_ += k;
            if (header_.size() == 27 && !is(header_.data(), "OggS")) lost_ = true;
            if (header_.size() < 27 || header_.size() < 27u + header_[26]) continue;
            const uint8_t flags = header_[5];
            if ((flags & 2) && ended_) {
                links_.push_back(page_at_);
                ended_ = false;
            }
            if (flags & 4) ended_ = true;
            for (size_t i = 27; i < header_.size(); ++i) skip_ += header_[i];
            header_.clear();
        }
    }
    bool chained() const { return !links_.empty(); }
    const std::vector<int64_t>& links() const { return links_; }  // where each further one starts

private:
    std::vector<unsigned char> header_;
    std::vector<int64_t> links_;
    uint64_t skip_ = 0;
    int64_t position_ = 0, page_at_ = 0;
    bool ended_ = false, lost_ = false;
};

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

// ---------------------------------------------------------------------------
// Bytes that libsndfile and libmpg123 read through

class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual sf_count_t length() = 0;  // SF_COUNT_MAX for a pipe
    virtual sf_count_t seek(sf_count_t offset, int whence) = 0;
    virtual sf_count_t read(void* into, sf_count_t count) = 0;
    virtual sf_count_t tell() = 0;
    std::string failure;  // what went wrong, where a read failed or could not be served

    static SF_VIRTUAL_IO* io() {
        static SF_VIRTUAL_IO table = {
            [](void* s) { return static_cast<ByteStream*>(s)->length(); },
            [](sf_count_t offset, int whence, void* s) {
                return static_cast<ByteStream*>(s)->seek(offset, whence);
            },
            [](void* data, sf_count_t count, void* s) {
                return std::max<sf_count_t>(0, static_cast<ByteStream*>(s)->read(data, count));
            },
            [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
            [](void* s) { return static_cast<ByteStream*>(s)->tell(); },
        };
        return &table;
    }
};

namespace {

// A part of a file, read with pread, optionally with four bytes of its header replaced.
class FileRange : public ByteStream {
public:
    FileRange(int fd, sf_count_t begin, sf_count_t end) : fd_(fd), begin_(begin), end_(end) {}
    ~FileRange() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool patched() const { return !patch_.empty(); }
    int release() { return std::exchange(fd_, -1); }
    void patch(sf_count_t at, std::vector<char> bytes) {
        patch_at_ = at;
        patch_ = std::move(bytes);
    }
    sf_count_t length() override { return end_ - begin_; }
    sf_count_t seek(sf_count_t offset, int whence) override {
        const sf_count_t target = whence == SEEK_SET   ? offset
                                  : whence == SEEK_CUR ? position_ + offset
                                                       : length() + offset;
        if (target < 0) return -1;
        position_ = target;
        return target;
    }
    sf_count_t read(void* into, sf_count_t count) override {
        count = std::max<sf_count_t>(0, std::min(count, length() - position_));
        sf_count_t done = 0;
        char* at = static_cast<char*>(into);
        while (done < count) {
            const ssize_t n = ::pread(fd_, at + done, static_cast<size_t>(count - done),
                                      begin_ + position_ + done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = errno_text(errno);
                return done > 0 ? done : -1;
            }
            if (n == 0) break;
            done += n;
        }
        for (size_t i = 0; i < patch_.size(); ++i) {
            const sf_count_t p = patch_at_ + static_cast<sf_count_t>(i) - position_;
            if (p >= 0 && p < done) at[p] = patch_[i];
        }
        position_ += done;
        return done;
    }
    sf_count_t tell() override { return position_; }

private:
    int fd_;
    sf_count_t begin_, end_, position_ = 0, patch_at_ = 0;
    std::vector<char> patch_;
};

// Standard input, its first MiB kept for readers that go back to the start (FLAC's goes
// back after libsndfile has looked at the first bytes). Going back behind what is kept
// fails; a read there fails too, rather than give other bytes.
class StdinStream : public ByteStream {
public:
    static constexpr sf_count_t kKept = 1 << 20;
    explicit StdinStream(std::vector<unsigned char> head, bool watch_ogg = false)
        : watch_ogg_(watch_ogg), head_(std::move(head)) {
        read_so_far_ = static_cast<sf_count_t>(head_.size());
        if (watch_ogg_) ogg.feed(head_.data(), head_.size());
    }
    sf_count_t length() override { return SF_COUNT_MAX; }
    sf_count_t seek(sf_count_t offset, int whence) override {
        const sf_count_t target = whence == SEEK_CUR ? position_ + offset : offset;
        if (whence == SEEK_END || target < 0) return -1;
        if (target < read_so_far_ && target >= kept()) return -1;  // behind the kept start
        while (read_so_far_ < target) {                            // forward: read and drop
            char scrap[4096];
            if (fill(scrap, std::min<sf_count_t>(sizeof scrap, target - read_so_far_)) <= 0)
                return -1;
        }
        position_ = target;
        return target;
    }
    // Bytes after `bytes` are not read (the chunks behind MP3 inside a WAV).
    void limit(sf_count_t bytes) { limit_ = bytes; }
    sf_count_t read(void* data, sf_count_t count) override {
        char* at = static_cast<char*>(data);
        sf_count_t done = 0;
        count = std::max<sf_count_t>(0, std::min(count, limit_ - position_));
        if (position_ < read_so_far_ && count > 0) {
            if (position_ >= kept()) {
                failure = "cannot go back in standard input";
                return -1;
            }
            const sf_count_t n = std::min(count, kept() - position_);
            std::memcpy(at, head_.data() + position_, static_cast<size_t>(n));
            done += n;
            position_ += n;
            if (position_ < read_so_far_) return done;
        }
        while (done < count) {
            const sf_count_t n = fill(at + done, count - done);
            if (n <= 0) break;
            done += n;
            position_ += n;
        }
        return done;
    }
    sf_count_t tell() override { return position_; }

    // The rest of the stream, read to its end for the chain check.
    void drain() {
        char scrap[65536];
        while (fill(scrap, sizeof scrap) > 0) {}
    }

    OggChainWatch ogg;

private:
    bool watch_ogg_;
    sf_count_t kept() const { return static_cast<sf_count_t>(head_.size()); }
    sf_count_t fill(char* into, sf_count_t count) {
        ssize_t n;
        do n = ::read(STDIN_FILENO, into, static_cast<size_t>(count));
        while (n < 0 && errno == EINTR);
        if (n < 0) failure = errno_text(errno);
        if (n <= 0) return n;
        if (read_so_far_ < kKept) {
            const size_t keep = static_cast<size_t>(std::min<sf_count_t>(n, kKept - read_so_far_));
            head_.insert(head_.end(), into, into + keep);
        }
        if (watch_ogg_) ogg.feed(reinterpret_cast<unsigned char*>(into), static_cast<size_t>(n));
        read_so_far_ += n;
        return n;
    }

    std::vector<unsigned char> head_;
    sf_count_t read_so_far_ = 0, position_ = 0, limit_ = SF_COUNT_MAX;
};

}  // namespace

// WAV, AIFF, AU and W64 from standard input go to libsndfile as a pipe, which it reads
// strictly forward, header and all. The bytes already read to recognise the format come
// first, from a thread that then copies the rest of standard input.
class StdinFeeder {
public:
    explicit StdinFeeder(std::vector<unsigned char> head) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw Failure(kExitInternal, "cannot make a pipe: " + errno_text(errno));
        read_end = ends[0];
        auto state = std::make_shared<State>();
        state->done = false;
        state_ = state;
        thread_ = std::thread([state, fd = ends[1], head = std::move(head)] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a reader that stops: EPIPE
            auto put = [fd](const unsigned char* p, size_t n) {
                while (n > 0) {
                    const ssize_t w = ::write(fd, p, n);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) return false;
                    p += w;
                    n -= static_cast<size_t>(w);
                }
                return true;
            };
            if (put(head.data(), head.size())) {
                std::vector<unsigned char> buffer(65536);
                for (;;) {
                    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) state->error = errno;
                    if (n <= 0 || !put(buffer.data(), static_cast<size_t>(n))) break;
                }
            }
            ::close(fd);
            state->done = true;
        });
    }
    ~StdinFeeder() {
        // The reader is closed: a thread still copying fails its next write and ends; one
        // waiting for standard input is left to the end of the program.
        if (state_->done) thread_.join();
        else thread_.detach();
    }
    int error() const { return state_->error; }
    int read_end = -1;

private:
    struct State {
        std::atomic<bool> done;
        std::atomic<int> error{0};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// MP3 through libmpg123: every decoded sample, with the encoder's delay and padding taken
// off where a LAME/Xing header states them, and the length counted, not estimated.

class Mp3Decoder {
public:
    Mp3Decoder(ByteStream& bytes, const std::string& name) : name_(name) {
        static const bool initialised = mpg123_init() == MPG123_OK;
        (void)initialised;
        int error = MPG123_OK;
        handle_ = mpg123_new(nullptr, &error);
        if (!handle_) fail("cannot start libmpg123", mpg123_plain_strerror(error));
        mpg123_param(handle_, MPG123_FLAGS,
                     MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_NO_RESYNC, 0);
        mpg123_format_none(handle_);
        const long* rates = nullptr;
        size_t count = 0;
        mpg123_rates(&rates, &count);
        for (size_t i = 0; i < count; ++i)
            mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        mpg123_replace_reader_handle(
            handle_,
            [](void* s, void* into, size_t n) -> ssize_t {
                return static_cast<ssize_t>(
                    static_cast<ByteStream*>(s)->read(into, static_cast<sf_count_t>(n)));
            },
            [](void* s, off_t offset, int whence) -> off_t {
                return static_cast<off_t>(static_cast<ByteStream*>(s)->seek(offset, whence));
            },
            nullptr);
        if (mpg123_open_handle(handle_, &bytes) != MPG123_OK) fail("cannot read", nullptr);
        long rate = 0;
        int encoding = 0;
        if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK)
            fail("no MPEG audio frame in", nullptr);
        this->rate = static_cast<int>(rate);
        mpg123_format_none(handle_);  // the format stays: a change part way is an error
        mpg123_format(handle_, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO,
                      MPG123_ENC_FLOAT_32);
        mpg123_frameinfo frame{};
        mpg123_info(handle_, &frame);
        layer = frame.layer;
        if (bytes.length() != SF_COUNT_MAX && mpg123_scan(handle_) == MPG123_OK) {
            const off_t length = mpg123_length(handle_);
            if (length >= 0) frames = length;
        }
    }
    ~Mp3Decoder() {
        if (handle_) {
            mpg123_close(handle_);
            mpg123_delete(handle_);
        }
    }

    // Returns the frames decoded, 0 at the end; a damaged frame sets `error`.
    int64_t read(float* into, int64_t wanted) {
        int64_t got = 0;
        while (got < wanted && !ended && error.empty()) {
            size_t done = 0;
            const int result =
                mpg123_read(handle_, reinterpret_cast<unsigned char*>(into + got * channels),
                            static_cast<size_t>(wanted - got) * channels * sizeof(float), &done);
            got += static_cast<int64_t>(done / (sizeof(float) * channels));
            if (result == MPG123_DONE) ended = true;
            else if (result == MPG123_NEW_FORMAT) error = "the stream changes its format part way";
            else if (result != MPG123_OK) error = mpg123_strerror(handle_);
        }
        return got;
    }

    int rate = 0, channels = 0, layer = 3;
    int64_t frames = SF_COUNT_MAX;  // unknown until counted
    bool ended = false;
    std::string error;

private:
    [[noreturn]] void fail(const std::string& what, const char* reason) {
        throw Failure(kExitInputUnreadable,
                      what + " " + name_ + " as MP3" +
                          (reason    ? std::string(": ") + reason
                           : handle_ ? std::string(": ") + mpg123_strerror(handle_)
                                     : ""));
    }
    std::string name_;
    mpg123_handle* handle_ = nullptr;
};

// ---------------------------------------------------------------------------
// Standard input shared by IN and --eq

namespace {
std::string standard_input_user;
}

void take_standard_input(const std::string& what) {
    if (!standard_input_user.empty())
        throw Failure(kExitUsage, standard_input_user + " and " + what +
                                      " cannot both read standard input (\"-\")");
    if (isatty(STDIN_FILENO))
        throw Failure(kExitUsage, "standard input is a terminal; give " + what +
                                      " as a file, or send it through a pipe");
    standard_input_user = what;
}

// ---------------------------------------------------------------------------
// AudioReader

namespace {

// Formats that libsndfile reads from a pipe: their headers say all before the audio.
constexpr char kFromPipe[] =
    "from a pipe, WAV, RF64, AIFF, AU, W64, FLAC, Ogg and MP3 can be read, but not CAF: "
    "give that as a file";

int bytes_per_frame(const SF_INFO& info) {
    int bytes = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: bytes = 1; break;
    case SF_FORMAT_PCM_16: bytes = 2; break;
    case SF_FORMAT_PCM_24: bytes = 3; break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: bytes = 4; break;
    case SF_FORMAT_DOUBLE: bytes = 8; break;
    default: return 0;
    }
    return bytes * info.channels;
}

// For formats whose header this file does not read: libsndfile notes in its log what a
// header promised beyond the file's end, as a "Frames : N" line.
int64_t frames_in_log(SNDFILE* file) {
    std::string log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    log.resize(std::strlen(log.c_str()));
    int64_t promised = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        long long frames = 0;
        if (std::sscanf(log.substr(at, end - at).c_str(), " Frames : %lld", &frames) == 1)
            promised = std::max<int64_t>(promised, frames);
        at = end + 1;
    }
    return promised;
}

// The first bytes of a file, enough for the header of every format read here.
std::vector<unsigned char> read_head(int fd, size_t limit) {
    std::vector<unsigned char> head(limit);
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd, head.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    head.resize(got);
    return head;
}

constexpr size_t kHeaderLimit = 1 << 20;

// libsndfile reads RF64 from a pipe short (or, with a ds64 of 0, as empty), but a WAV whose
// data chunk has the streaming size all through. The same chunks under a WAV header; the
// length the ds64 promised is kept by the reader.
std::vector<unsigned char> rf64_as_streamed_wav(const std::vector<unsigned char>& head,
                                                const HeaderFacts& facts) {
    if (facts.data_offset < 20 || static_cast<size_t>(facts.data_offset) > head.size()) return head;
    std::vector<unsigned char> wav = {'R',  'I',  'F', 'F', 0xFF, 0xFF,
                                      0xFF, 0xFF, 'W', 'A', 'V',  'E'};
    const size_t data_chunk = static_cast<size_t>(facts.data_offset) - 8;
    for (size_t at = 12; at + 8 <= data_chunk;) {
        const size_t size = le32(head.data() + at + 4);
        const size_t end = std::min(data_chunk, at + 8 + size + (size & 1));
        if (!is(head.data() + at, "ds64"))
            wav.insert(wav.end(), head.begin() + at, head.begin() + end);
        at = end;
    }
    wav.insert(wav.end(), {'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF});
    wav.insert(wav.end(), head.begin() + facts.data_offset, head.end());
    return wav;
}

}  // namespace

AudioReader::AudioReader(const std::string& path) : name_(path) {
    if (path == "-") {
        name_ = "standard input";
        open_standard_input();
    } else {
        open_file(path);
    }
}

AudioReader::~AudioReader() {
    if (file_) sf_close(file_);
}

void AudioReader::open_file(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw Failure(kExitInputUnreadable, "no such file: " + path);
    if (fs::is_directory(path, ec))
        throw Failure(kExitInputUnreadable, path + " is a folder, not an audio file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(kExitInputUnreadable, "cannot open " + path + ": " + errno_text(errno));
    struct stat st {};
    const sf_count_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    const std::vector<unsigned char> head = read_head(fd, kHeaderLimit);
    const HeaderFacts facts = read_header_facts(head.data(), head.size());
    if (size < 0) {
        // A device or FIFO given by name: libsndfile reads it as it comes.
        file_ = sf_open_fd(fd, SFM_READ, &info_, SF_TRUE);  // closed by libsndfile on failure
        if (!file_) refuse_unreadable(facts);
        length_known_ = info_.frames > 0 && info_.frames < SF_COUNT_MAX;
        return;
    }
    auto whole = std::make_unique<FileRange>(fd, 0, size);

    if (facts.kind == HeaderFacts::kMp3) return open_mp3(std::move(whole), SF_FORMAT_MPEG);
    if (is_mpeg_codec(facts.codec) && facts.data_offset >= 0) {
        // MP3 inside WAV: the data chunk is an MP3 stream.
        const sf_count_t end =
            facts.data_bytes >= 0 ? std::min(size, facts.data_offset + facts.data_bytes) : size;
        const int fd2 = ::dup(fd);
        return open_mp3(std::make_unique<FileRange>(fd2, facts.data_offset, end),
                        facts.kind == HeaderFacts::kW64 ? SF_FORMAT_W64 : SF_FORMAT_WAV);
    }
    // libsndfile reads an AU whose size runs past the end as empty; told "unknown", it
    // reads what is there, and the promise below still says what is missing.
    if (facts.kind == HeaderFacts::kAu && facts.data_bytes >= 0 &&
        facts.data_offset + facts.data_bytes > size)
        whole->patch(8, {'\xFF', '\xFF', '\xFF', '\xFF'});
    // An RF64 written into a pipe and saved leaves its ds64 at 0, which libsndfile reads
    // as empty; the audio runs to the end of the file.
    if (facts.kind == HeaderFacts::kRf64 && facts.data_bytes < 0 && facts.ds64_at >= 0 &&
        facts.data_offset >= 0 && facts.data_offset <= size) {
        std::vector<char> ds64_data(8);
        const uint64_t bytes = static_cast<uint64_t>(size - facts.data_offset);
        for (int i = 0; i < 8; ++i) ds64_data[i] = static_cast<char>(bytes >> (8 * i));
        whole->patch(facts.ds64_at + 8, std::move(ds64_data));
    }
    if (facts.kind == HeaderFacts::kOgg) {
        OggChainWatch watch;
        std::vector<unsigned char> buffer(1 << 16);
        for (sf_count_t at = 0; at < size;) {
            const sf_count_t n = whole->read(buffer.data(), static_cast<sf_count_t>(buffer.size()));
            if (n <= 0) break;
            watch.feed(buffer.data(), static_cast<size_t>(n));
            at += n;
        }
        whole->seek(0, SEEK_SET);
        if (watch.chained()) return open_ogg_chain(fd, size, watch.links());
    }
    if (whole->patched()) {
        open_sndfile(std::move(whole), facts);
    } else if (facts.kind == HeaderFacts::kOther) {
        // libsndfile may know an MP3 that the first bytes do not show; then it goes to
        // libmpg123 as well.
        open_sndfile(std::move(whole), facts);
        if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
            sf_close(file_);
            file_ = nullptr;
            bytes_->seek(0, SEEK_SET);
            return open_mp3(std::move(bytes_), SF_FORMAT_MPEG);
        }
    } else {
        const int plain = whole->release();
        file_ = sf_open_fd(plain, SFM_READ, &info_, SF_TRUE);
        if (!file_) refuse_unreadable(facts);
        read_pcm16_directly(plain, facts, size);
    }

    // The promise of frames comes from the audio's own chunk, not from the sizes of the
    // chunks around it.
    const int frame_bytes = bytes_per_frame(info_);
    const int64_t available = size - facts.data_offset;
    if (facts.data_offset >= 0 && facts.data_bytes > available) {
        // A codec's frames are estimated from the share of its bytes that is there.
        const double share = available > 0 ? static_cast<double>(facts.data_bytes) / available : 0;
        const int64_t promised =
            frame_bytes > 0 ? facts.data_bytes / frame_bytes
                            : static_cast<int64_t>(std::ceil(static_cast<double>(info_.frames) *
                                                             std::max(share, 1.0)));
        if (promised > info_.frames) promised_frames_ = promised;
    } else if (facts.data_offset < 0 && facts.kind != HeaderFacts::kAu) {
        const int64_t promised = frames_in_log(file_);
        if (promised > info_.frames) promised_frames_ = promised;
    }
    length_known_ = info_.frames > 0 && info_.frames < SF_COUNT_MAX;
}

void AudioReader::open_standard_input() {
    take_standard_input("IN");
    // Enough of the stream to recognise its format and, for the chunked ones, to reach
    // the chunk of the audio.
    std::vector<unsigned char> head;
    HeaderFacts facts;
    unsigned char buffer[65536];
    while (head.size() < kHeaderLimit) {
        const size_t want = head.size() < 64 ? 64 - head.size() : sizeof buffer;
        ssize_t n;
        do n = ::read(STDIN_FILENO, buffer, std::min(want, kHeaderLimit - head.size()));
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw Failure(kExitInputUnreadable, "cannot read standard input: " + errno_text(errno));
        if (n == 0) break;
        head.insert(head.end(), buffer, buffer + n);
        if (head.size() < 64) continue;
        facts = read_header_facts(head.data(), head.size());
        const bool chunked = facts.kind == HeaderFacts::kWav || facts.kind == HeaderFacts::kRf64 ||
                             facts.kind == HeaderFacts::kW64 || facts.kind == HeaderFacts::kAiff ||
                             facts.kind == HeaderFacts::kCaf;
        if (!chunked || facts.data_offset >= 0) break;
    }
    facts = read_header_facts(head.data(), head.size());

    switch (facts.kind) {
    case HeaderFacts::kMp3: return open_mp3(std::make_unique<StdinStream>(head), SF_FORMAT_MPEG);
    case HeaderFacts::kWav:
    case HeaderFacts::kRf64:
    case HeaderFacts::kW64:
    case HeaderFacts::kAiff:
    case HeaderFacts::kAu: {
        if (is_mpeg_codec(facts.codec) && facts.data_offset >= 0 &&
            static_cast<size_t>(facts.data_offset) <= head.size()) {
            head.erase(head.begin(), head.begin() + facts.data_offset);
            auto stream = std::make_unique<StdinStream>(head);
            if (facts.data_bytes >= 0) stream->limit(facts.data_bytes);
            return open_mp3(std::move(stream),
                            facts.kind == HeaderFacts::kW64 ? SF_FORMAT_W64 : SF_FORMAT_WAV);
        }
        if (facts.kind == HeaderFacts::kRf64) head = rf64_as_streamed_wav(head, facts);
        feeder_ = std::make_unique<StdinFeeder>(std::move(head));
        file_ = sf_open_fd(feeder_->read_end, SFM_READ, &info_, SF_TRUE);
        if (!file_) refuse_unreadable(facts);
        const int frame_bytes = bytes_per_frame(info_);
        length_known_ = facts.data_bytes >= 0 && frame_bytes > 0;
        info_.frames = length_known_ ? facts.data_bytes / frame_bytes : SF_COUNT_MAX;
        return;
    }
    case HeaderFacts::kCaf:
        throw Failure(kExitUnsupportedFormat,
                      "cannot read CAF from standard input; " + std::string(kFromPipe));
    default: break;
    }
    chained_ogg_check_ = facts.kind == HeaderFacts::kOgg;
    open_sndfile(std::make_unique<StdinStream>(std::move(head), chained_ogg_check_), facts);
    switch (info_.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG: break;
    default:
        throw Failure(kExitUnsupportedFormat, "cannot read " + describe_format(info_.format) +
                                                  " from standard input; " + kFromPipe);
    }
    // FLAC's STREAMINFO holds the real length, or 0 where the encoder did not know it.
    length_known_ = info_.frames > 0 && info_.frames < SF_COUNT_MAX &&
                    (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    if (!length_known_) info_.frames = SF_COUNT_MAX;
}

// Chained Ogg streams (`cat a.ogg b.ogg`): libsndfile reads only the first, so each is
// opened as a file of its own, one after the other; they must agree in rate and channels.
void AudioReader::open_ogg_chain(int fd, int64_t size, const std::vector<int64_t>& starts) {
    std::vector<int64_t> bounds = {0};
    bounds.insert(bounds.end(), starts.begin(), starts.end());
    bounds.push_back(size);
    int64_t total = 0;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        links_.emplace_back(bounds[i], bounds[i + 1]);
        auto link = std::make_unique<FileRange>(::dup(fd), bounds[i], bounds[i + 1]);
        SF_INFO info{};
        SNDFILE* file = sf_open_virtual(ByteStream::io(), SFM_READ, &info, link.get());
        if (!file)
            throw Failure(kExitInputUnreadable, format("cannot read the Ogg stream %zu of %s: %s",
                                                       i + 1, name_.c_str(), sf_strerror(nullptr)));
        sf_close(file);
        if (i == 0) {
            info_ = info;
        } else if (info.samplerate != info_.samplerate || info.channels != info_.channels) {
            throw Failure(kExitUnsupportedFormat,
                          format("%s holds chained Ogg streams of different rates or channel "
                                 "counts (%d Hz, %d channels, then %d Hz, %d channels); split it",
                                 name_.c_str(), info_.samplerate, info_.channels, info.samplerate,
                                 info.channels));
        }
        total += info.frames;
    }
    next_link(0);
    info_.frames = total;
    length_known_ = total > 0;
}

bool AudioReader::next_link(size_t index) {
    if (index >= links_.size()) return false;
    if (file_) sf_close(file_);
    file_ = nullptr;
    link_ = index;
    const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno_text(errno);
        return false;
    }
    bytes_ = std::make_unique<FileRange>(fd, links_[index].first, links_[index].second);
    SF_INFO info{};
    file_ = sf_open_virtual(ByteStream::io(), SFM_READ, &info, bytes_.get());
    if (!file_) {
        error_ = sf_strerror(nullptr);
        return false;
    }
    return true;
}

// libsndfile converts 16-bit words one by one through its own small buffer, about a tenth
// of a render's processor time. Where it reads the file as plain 16-bit PCM from the data offset our
// header reading found (libsndfile leaves `fd` at the audio's start after opening), the
// words are read here and scaled as it scales them, by 1 / 32768; the first block read both
// ways must agree, else libsndfile reads on alone.
void AudioReader::read_pcm16_directly(int fd, const HeaderFacts& facts, int64_t size) {
    const int major = info_.format & SF_FORMAT_TYPEMASK;
    const bool wav_family = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX ||
                            major == SF_FORMAT_W64 || major == SF_FORMAT_RF64;
    const bool little = facts.kind == HeaderFacts::kWav || facts.kind == HeaderFacts::kW64 ||
                        facts.kind == HeaderFacts::kRf64;
    if constexpr (std::endian::native != std::endian::little) return;
    if (!wav_family || !little || (info_.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 ||
        (info_.format & SF_FORMAT_ENDMASK) != SF_ENDIAN_FILE || info_.channels < 1 ||
        facts.data_offset <= 0 || info_.frames <= 0)
        return;
    const int64_t frame_bytes = 2 * int64_t{info_.channels};
    if (::lseek(fd, 0, SEEK_CUR) != facts.data_offset ||
        info_.frames > (size - facts.data_offset) / frame_bytes)
        return;
    const int64_t probe = std::min<int64_t>(info_.frames, 4096);
    std::vector<float> theirs(static_cast<size_t>(probe * info_.channels)), ours(theirs.size());
    const bool probed = sf_readf_float(file_, theirs.data(), probe) == probe;
    pcm16_fd_ = fd;
    pcm16_offset_ = facts.data_offset;
    const bool same = probed && read_pcm16(ours.data(), probe) == probe &&
                      std::memcmp(ours.data(), theirs.data(), theirs.size() * sizeof(float)) == 0;
    frames_read_ = 0;
    if (same) return;
    pcm16_fd_ = -1;
    error_.clear();
    if (sf_seek(file_, 0, SEEK_SET) != 0) error_ = "cannot go back to the start of the audio";
}

namespace {

void pcm16_to_float(const int16_t* words, float* out, size_t n) {
    constexpr float kScale = 1.0f / 32768.0f;  // libsndfile's, for 16-bit to float
    size_t i = 0;
#ifdef __SSE2__
    const __m128 scale = _mm_set1_ps(kScale);
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<float>(words[i]) * kScale;
}

}  // namespace

int64_t AudioReader::read_pcm16(float* interleaved, int64_t frames) {
    frames = std::min(frames, info_.frames - frames_read_);
    if (frames <= 0) return 0;
    // In pieces that stay in the cache between reading and converting.
    const int64_t frame_bytes = 2 * int64_t{info_.channels};
    const int64_t piece = std::max<int64_t>(1, (32 << 10) / frame_bytes);
    if (pcm16_.size() < static_cast<size_t>(piece * info_.channels))
        pcm16_.resize(static_cast<size_t>(piece * info_.channels));
    char* into = reinterpret_cast<char*>(pcm16_.data());
    int64_t got = 0;
    while (got < frames) {
        const size_t want = static_cast<size_t>(std::min(piece, frames - got) * frame_bytes);
        const off_t at = pcm16_offset_ + (frames_read_ + got) * frame_bytes;
        size_t done = 0;
        while (done < want) {
            const ssize_t n =
                ::pread(pcm16_fd_, into + done, want - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno_text(errno);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        const int64_t whole = static_cast<int64_t>(done) / frame_bytes;
        pcm16_to_float(pcm16_.data(), interleaved + got * info_.channels,
                       static_cast<size_t>(whole * info_.channels));
        got += whole;
        if (done < want) break;
    }
    frames_read_ += got;
    return got;
}

void AudioReader::open_sndfile(std::unique_ptr<ByteStream> bytes, const HeaderFacts& facts) {
    bytes_ = std::move(bytes);
    file_ = sf_open_virtual(ByteStream::io(), SFM_READ, &info_, bytes_.get());
    if (!file_) refuse_unreadable(facts);
}

void AudioReader::refuse_unreadable(const HeaderFacts& facts) {
    const int error = sf_error(nullptr);
    std::string reason = sf_strerror(nullptr);
    if (bytes_ && !bytes_->failure.empty()) reason = bytes_->failure;
    const bool wav_family = facts.kind == HeaderFacts::kWav || facts.kind == HeaderFacts::kRf64 ||
                            facts.kind == HeaderFacts::kW64;
    // A codec that libsndfile does not know is a format we cannot handle, not damage.
    constexpr int kKnownCodecs[] = {0x0001, 0x0002, 0x0003, 0x0006, 0x0007, 0x0011,
                                    0x0031, 0x0040, 0x0050, 0x0055, 0xFFFE};
    const bool unknown_codec = wav_family && facts.codec >= 0 &&
                               std::find(std::begin(kKnownCodecs), std::end(kKnownCodecs),
                                         facts.codec) == std::end(kKnownCodecs);
    if (unknown_codec)
        throw Failure(kExitUnsupportedFormat,
                      format("%s holds audio in codec 0x%04X, which libsndfile does not read",
                             name_.c_str(), facts.codec));
    // libsndfile holds a rate in an int and calls one beyond it, or 0, "SF_INFO struct
    // incomplete": say what the header holds.
    if (wav_family && facts.rate == 0)
        throw Failure(kExitInputUnreadable,
                      "cannot read " + name_ + ": its header states a sample rate of 0 Hz");
    if (wav_family && facts.rate > std::numeric_limits<int>::max())
        throw Failure(kExitUnsupportedFormat,
                      format("%s states a sample rate of %lld Hz, beyond what libsndfile reads "
                             "(at most %d Hz)",
                             name_.c_str(), static_cast<long long>(facts.rate),
                             std::numeric_limits<int>::max()));
    if (error == SF_ERR_UNRECOGNISED_FORMAT || error == SF_ERR_UNSUPPORTED_ENCODING) {
        if (name_ == "standard input")
            throw Failure(kExitUnsupportedFormat,
                          "cannot read audio from standard input (" + reason + "); " + kFromPipe);
        throw Failure(kExitUnsupportedFormat,
                      name_ + " is not in an audio format that libsndfile reads (" + reason +
                          "); it reads WAV, FLAC, AIFF, Ogg, MP3 and more");
    }
    throw Failure(kExitInputUnreadable, "cannot read " + name_ + ": " + reason);
}

void AudioReader::open_mp3(std::unique_ptr<ByteStream> bytes, int container) {
    bytes_ = std::move(bytes);
    mp3_ = std::make_unique<Mp3Decoder>(*bytes_, name_);
    info_.samplerate = mp3_->rate;
    info_.channels = mp3_->channels;
    info_.frames = mp3_->frames;
    info_.format = container | (mp3_->layer == 1   ? SF_FORMAT_MPEG_LAYER_I
                                : mp3_->layer == 2 ? SF_FORMAT_MPEG_LAYER_II
                                                   : SF_FORMAT_MPEG_LAYER_III);
    info_.seekable = 0;
    // Counted, so exact; an MP3 has no promise of its own beyond its frames.
    length_known_ = info_.frames > 0 && info_.frames < SF_COUNT_MAX;
}

int64_t AudioReader::read(float* interleaved, int64_t frames) {
    if (!error_.empty()) return 0;
    if (mp3_) {
        const int64_t got = mp3_->read(interleaved, frames);
        if (got == 0 && !mp3_->error.empty()) error_ = mp3_->error;
        if (got == 0 && bytes_ && !bytes_->failure.empty()) error_ = bytes_->failure;
        return got;
    }
    if (pcm16_fd_ >= 0) return read_pcm16(interleaved, frames);
    // From a pipe, libsndfile may read on past a promised length (RF64 read as a stream).
    if (feeder_ && length_known_) frames = std::min(frames, info_.frames - frames_read_);
    if (frames <= 0) return 0;
    const sf_count_t got = sf_readf_float(file_, interleaved, frames);
    frames_read_ += got;
    if (got < frames) {
        if (sf_error(file_) != SF_ERR_NO_ERROR) error_ = sf_strerror(file_);
        if (bytes_ && !bytes_->failure.empty()) error_ = bytes_->failure;
        if (feeder_ && feeder_->error()) error_ = errno_text(feeder_->error());
        if (got == 0 && error_.empty() && link_ + 1 < links_.size()) {
            if (next_link(link_ + 1)) return read(interleaved, frames);
        }
        if (got == 0 && error_.empty() && chained_ogg_check_) {
            auto& stream = static_cast<StdinStream&>(*bytes_);
            stream.drain();
            if (stream.ogg.chained())
                error_ =
                    "it holds chained Ogg streams (one after another), and libsndfile reads "
                    "only the first";
        }
    }
    return got;
}

}  // namespace orvelkam::tool
