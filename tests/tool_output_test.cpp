// The orvelkam command: what OUT is, what is left behind, and inputs that are not whole.
#include "tool_test.h"

namespace orvelkam::test {
namespace {

// ---------------------------------------------------------------------------
// What OUT is: a file is replaced whole, anything else is written through or refused.

std::string kind_of(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISDIR(st.st_mode)) return "folder";
    if (S_ISCHR(st.st_mode)) return "character device";
    if (S_ISBLK(st.st_mode)) return "block device";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISSOCK(st.st_mode)) return "socket";
    return "other";
}

// Opens a FIFO or accepts on a socket, then reads to the end, on a thread of its own
// while the program writes.
class Reader {
public:
    explicit Reader(std::function<int()> connect)
        : thread_([this, connect] {
              const int fd = connect();
              char buffer[65536];
              for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
                  bytes_.append(buffer, static_cast<size_t>(n));
              if (fd >= 0) close(fd);
          }) {}
    const std::string& finish() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }
    ~Reader() { finish(); }

private:
    std::string bytes_;
    std::thread thread_;
};

TEST_F(ToolTest, OutThatIsNoRegularFileIsWrittenThroughOrRefusedNeverReplaced) {
    SKIP_UNLESS_ROOT();
    write_audio(file("in.wav"), test_signal(44100, 2, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const int64_t frames = read_audio(file("in.wav")).frames();
    const fs::path writable = file("open");  // a folder everyone may write into
    fs::create_directories(writable);
    fs::permissions(writable, fs::perms::all);
    // nobody may not reach the build folder (a clone in a 0700 home folder): it runs copies
    // of the program and of the plug-in beside it from a folder of the test's own.
    const fs::path programs = file("programs");
    fs::create_directories(programs);
    fs::copy_file(ORVELKAM_TOOL_PATH, programs / "orvelkam");
    fs::copy_file(ORVELKAM_CLAP_PATH, programs / "ORVELKAM.clap");
    for (const fs::path& p : {dir, programs})
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    std::vector<std::string> as_nobody = kAsNobody;  // sh drops the build's program path
    as_nobody.insert(as_nobody.end(),
                     {"sh", "-c", "shift; exec \"$0\" \"$@\"", (programs / "orvelkam").string()});

    enum Make {
        kNew,
        kFile,
        kLink,
        kLinkChain,
        kDangling,
        kCharDevice,
        kBlockDevice,
        kFifo,
        kSocket
    };
    const struct {
        const char* name;
        Make make;
        const char* out_name;
        mode_t mode;  // of an OUT made as a file, and its owner is nobody
        bool as_nobody;
        int code;
        const char* says;
        const char* kind_after;  // of OUT's own name
    } cases[] = {
        // clang-format off
      {"new file", kNew, "out.wav", 0, false, 0, "", "file"},
      {"a file keeps its permissions and owner", kFile, "out.wav", 0640, false, 0, "", "file"},
      {"root writes a read-only file, as cp does", kFile, "out.wav", 0444, false, 0, "", "file"},
      {"a read-only file of someone else is refused", kFile, "out.wav", 0444, true, 9, "Permission denied", "file"},
      {"a link stays a link, its target is replaced", kLink, "link.wav", 0600, false, 0, "", "link"},
      {"a chain of links is followed to its end", kLinkChain, "chain.wav", 0600, false, 0, "", "link"},
      {"a dangling link's target is made", kDangling, "dangling.wav", 0, false, 0, "", "link"},
      {"a character device is written through", kCharDevice, "null.wav", 0, false, 0, "", "character device"},
      {"a block device is refused", kBlockDevice, "disk.wav", 0, false, 9, "block device", "block device"},
      {"a FIFO is written through", kFifo, "fifo.flac", 0, false, 0, "", "fifo"},
      {"a FIFO cannot take WAV", kFifo, "fifo.wav", 0, false, 4, "pipe, FIFO or socket", "fifo"},
      {"a socket is written through", kSocket, "socket.au", 0, false, 0, "", "socket"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = writable / c.out_name;
        const fs::path target = writable / "target.wav", middle = writable / "middle.wav";
        for (const fs::path& p : {out, target, middle}) fs::remove(p);
        fs::path written = out;  // where the audio ends up in a file
        int reader_fd = -1;
        switch (c.make) {
        case kNew: break;
        case kFile:
            write_text("open/" + std::string(c.out_name), "the previous result");
            ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
            break;
        case kLink:
        case kLinkChain:
            write_text("open/target.wav", "the previous result");
            ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
            [[fallthrough]];
        case kDangling:
            if (c.make == kLinkChain) {
                fs::create_symlink("target.wav", middle);
                fs::create_symlink(middle, out);  // an absolute link to a relative one
            } else {
                fs::create_symlink("target.wav", out);
            }
            written = target;
            break;
        case kCharDevice:
            ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "like /dev/null";
            break;
        case kBlockDevice: ASSERT_EQ(mknod(out.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0); break;
        case kFifo: ASSERT_EQ(mkfifo(out.c_str(), 0666), 0); break;
        case kSocket: {
            sockaddr_un address{};
            // A longer name would be cut short, and the reader would wait for ever on a
            // socket of another name: the system allows no socket there (a long TMPDIR).
            if (out.string().size() >= sizeof(address.sun_path)) {
                std::printf("SKIPPED: \"%s\": %s is too long a name for a socket\n", c.name,
                            out.c_str());
                continue;
            }
            reader_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, out.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(bind(reader_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ASSERT_EQ(listen(reader_fd, 1), 0);
            break;
        }
        }
        // FIFOs and sockets are read while the program writes; what arrives must be whole.
        std::unique_ptr<Reader> reader;
        if (c.make == kFifo && c.code == 0)
            reader = std::make_unique<Reader>([&] { return open(out.c_str(), O_RDONLY); });
        if (c.make == kSocket)
            reader = std::make_unique<Reader>([&] { return accept(reader_fd, nullptr, nullptr); });

        const ToolRun run = run_tool({"render", "-q", path("in.wav"), out.string()}, {},
                                     c.as_nobody ? as_nobody : std::vector<std::string>{});
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(kind_of(out), c.kind_after);
        // A program that failed may never have opened OUT: the reader is let go, so that the
        // test fails instead of waiting for ever.
        if (reader && run.code != 0) {
            if (c.make == kFifo) {
                const int fd = open(out.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
            if (reader_fd >= 0) shutdown(reader_fd, SHUT_RDWR);
        }
        if (reader) {
            write_text("received", reader->finish());
            written = file("received");
        }
        if (reader_fd >= 0) close(reader_fd);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(writable))
            names.push_back(e.path().filename().string());
        for (const auto& n : names) EXPECT_FALSE(n.starts_with(".")) << "left behind: " << n;

        if (c.code != 0) {
            if (c.make == kFile) EXPECT_EQ(slurp(out), "the previous result");
            continue;
        }
        if (c.make == kCharDevice || c.make == kBlockDevice) continue;
        EXPECT_EQ(read_audio(written).frames(), frames);
        if (c.make == kFile || c.make == kLink || c.make == kLinkChain) {
            struct stat st {};
            ASSERT_EQ(stat(written.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            if (c.make == kFile) EXPECT_EQ(st.st_uid, 65534u) << "root keeps the owner";
        }
    }
}

TEST_F(ToolTest, NoOutputMayNameAnInputByAnySpelling) {
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const fs::path eq = write_text("eq.json", one_band_equalization("glocke", 1000, 6, 1));
    fs::create_hard_link(eq, file("eq-hard.csv"));
    fs::create_symlink("eq.json", file("eq-link.csv"));
    fs::create_hard_link(file("in.wav"), file("in-hard.wav"));
    fs::create_symlink("eq.json", file("eq-link.wav"));
    fs::create_directories(file("sub"));
    const std::string eq_text = slurp(eq), in_bytes = slurp(file("in.wav"));
    const std::string sub_eq = path("sub") + "/../eq.json";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        // clang-format off
      {"--csv is --eq", {"curve", "--eq", eq.string(), "--csv", eq.string()}, "--csv names the same file as --eq"},
      {"--csv is --eq by another spelling", {"curve", "--eq", eq.string(), "--csv", sub_eq}, "--csv names the same file as --eq"},
      {"--csv is a hard link of --eq", {"curve", "--eq", eq.string(), "--csv", path("eq-hard.csv")}, "same file as --eq"},
      {"--csv is a link to --eq", {"curve", "--eq", eq.string(), "--csv", path("eq-link.csv")}, "same file as --eq"},
      {"the picture is --eq", {"curve", "--eq", path("eq-link.csv"), eq.string() + ".png"}, ""},
      {"the picture and --csv are one file", {"curve", path("c.svg"), "--csv", path("sub") + "/../c.svg"}, "name the same file"},
      {"OUT is a hard link of IN", {"render", path("in.wav"), path("in-hard.wav")}, "OUT names the same file as IN"},
      {"OUT is a link to --eq", {"render", "--eq", eq.string(), path("in.wav"), path("eq-link.wav")}, "OUT names the same file as --eq"},
        // clang-format on
    };
    const std::vector<std::string> before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args);
        if (std::string(c.says).empty()) {  // a different name: no refusal
            EXPECT_EQ(run.code, 0) << run.err;
            fs::remove(eq.string() + ".png");
            continue;
        }
        EXPECT_EQ(run.code, 9) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(slurp(eq), eq_text);
        EXPECT_EQ(slurp(file("in.wav")), in_bytes);
        EXPECT_EQ(listing(), before);
    }
}

// Standard output on a full disk: what a command printed is lost, so it must not succeed.
TEST_F(ToolTest, AFullStandardOutputIsAFailure) {
    SKIP_UNLESS_ROOT();
    const fs::path full = file("full");
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << "like /dev/full";
    const std::vector<std::vector<std::string>> cases = {
        {"info"}, {"--help"}, {"render", "--help"}, {"curve", "--csv", "-"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        const pid_t pid = start_tool(args, {}, full.string(), path("stderr"));
        EXPECT_EQ(wait_for(pid), 9);
        EXPECT_NE(slurp(file("stderr")).find("cannot write to standard output: No space left"),
                  std::string::npos)
            << slurp(file("stderr"));
    }
}

// A disk that fills up part way fails the render in every format, keeps the old file and
// leaves nothing behind: what the encoder really wrote counts, not what it returned. A file
// size limit (SIGXFSZ ignored) stands in for the full disk, which needs no root; a full
// device stands in for standard output on a full disk.
TEST_F(ToolTest, AFullDiskFailsEveryOutputFormatAndKeepsTheOldFile) {
    write_audio(file("in.wav"), test_signal(48000, 2, 10), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::vector<std::string> limited = {"sh", "-c",
                                              "trap '' XFSZ; ulimit -f 128; exec \"$@\"", "sh"};
    const char* const formats[] = {"wav", "flac", "aiff", "ogg", "opus",
                                   "caf", "w64",  "rf64", "au",  "mp3"};
    for (const char* extension : formats) {
        SCOPED_TRACE(extension);
        const std::string out = path(std::string("out.") + extension);
        write_text(std::string("out.") + extension, "the previous result");
        const std::vector<std::string> before = listing();
        const ToolRun run = run_tool({"render", "-q", path("in.wav"), out}, {}, limited);
        EXPECT_EQ(run.code, 9) << run.err;
        EXPECT_NE(run.err.find("cannot write " + out + " as "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(": File too large"), std::string::npos) << run.err;
        EXPECT_EQ(slurp(out), "the previous result");
        EXPECT_EQ(listing(), before);
        fs::remove(out);
    }
    for (const char* extension : {"mp3", "flac", "ogg", "au"}) {
        SCOPED_TRACE(std::string("standard output, ") + extension);
        const pid_t pid = start_tool({"render", "-q", path("in.wav"), "-", "--format", extension},
                                     {}, "/dev/full", path("stderr"));
        EXPECT_EQ(wait_for(pid), 9);
        const std::string err = slurp(file("stderr"));
        EXPECT_NE(err.find("cannot write standard output as "), std::string::npos) << err;
        EXPECT_NE(err.find(": No space left on device"), std::string::npos) << err;
    }
}

// The 32-bit sizes of WAV, AIFF and AU end at 4 GiB. A WAV that may grow past them is written
// as RF64 (a plain WAV again where the audio fits); AIFF and AU that certainly cannot hold
// the audio are refused before anything is written. Long renders come from a sparse input
// or a long tail at a high rate, and are stopped once the header is out.
TEST_F(ToolTest, OutputsPast4GiBAreRf64OrRefusedBeforeWriting) {
    // 1.1e9 frames of 16-bit stereo (4.4 GB), sparse: an RF64 whose ds64 says so.
    constexpr int64_t kFrames = 1'100'000'000;
    write_audio(file("big.rf64"), test_signal(48000, 2, 0.01), SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    {
        std::string bytes = slurp(file("big.rf64"));
        const size_t data = bytes.find("data") + 8;
        ASSERT_EQ(bytes.substr(12, 4), "ds64");
        auto put64 = [&](size_t at, uint64_t v) {
            for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
        };
        const uint64_t data_bytes = static_cast<uint64_t>(kFrames) * 4;
        bytes.resize(data);
        put64(20, data + data_bytes - 8);  // RIFF size
        put64(28, data_bytes);             // data size
        put64(36, kFrames);                // sample count
        write_text("big.rf64", bytes);
        fs::resize_file(file("big.rf64"), data + data_bytes);
    }
    write_audio(file("high.wav"), test_signal(768000, 2, 0.01), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    write_audio(file("short.wav"), test_signal(48000, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;            // -1: still writing, its header already out
        const char* begins;  // OUT's first bytes, written or on the way
        const char* says;
    } cases[] = {
        // clang-format off
      {"4.4 GB into AIFF", {"render", path("big.rf64"), path("out.aiff")}, 4, "", "need 4.10 GiB, more than AIFF"},
      {"4.4 GB into AU", {"render", path("big.rf64"), path("out.au")}, 4, "", "write RF64, W64 or CAF instead"},
      {"an hour's tail at 768 kHz into AIFF", {"render", "--tail=3600", path("high.wav"), path("out.aiff")}, 4, "", "20.60 GiB"},
      {"4.4 GB into WAV", {"render", path("big.rf64"), path("out.wav")}, -1, "RF64", ""},
      {"an hour's tail at 768 kHz into WAV", {"render", "--tail=3600", path("high.wav"), path("out.wav")}, -1, "RF64", ""},
      {"a WAV that fits stays WAV", {"render", "--tail=auto", path("short.wav"), path("out.wav")}, 0, "RIFF", "16-bit PCM, WAV"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = listing();
        const pid_t pid = start_tool(c.args, {}, path("stdout"), path("stderr"));
        ASSERT_NE(pid, 0);
        if (c.code >= 0) {
            // A refusal comes at once; a program still busy after 20 s has not refused.
            int status = 0;
            for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "still rendering after 20 s";
                continue;
            }
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code);
            const std::string err = slurp(file("stderr"));
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
            fs::remove(file("stdout"));
            fs::remove(file("stderr"));
            if (c.code != 0) {
                EXPECT_EQ(listing(), before);
                continue;
            }
            EXPECT_EQ(slurp(file("out.wav")).substr(0, 4), c.begins);
            fs::remove(file("out.wav"));
            continue;
        }
        // The unfinished output, read through the program's own descriptor of it.
        std::string header;
        for (int i = 0; i < 2000 && header.size() < 4; ++i) {
            std::error_code ec;
            for (const auto& fd :
                 fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                const std::string target = fs::read_symlink(fd.path(), ec).string();
                if (target.starts_with(dir.string() + "/#") ||
                    target.find(".part") != std::string::npos)
                    // Only the start: the file may grow faster than it can be read.
                    if (char start[4]; std::ifstream(fd.path(), std::ios::binary).read(start, 4))
                        header.assign(start, 4);
            }
            if (header.size() < 4) usleep(10000);
        }
        kill(pid, SIGTERM);
        EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
        EXPECT_EQ(header, c.begins);
        fs::remove(file("stdout"));
        fs::remove(file("stderr"));
        EXPECT_EQ(listing(), before);
    }
}

// Anything larger than 16 MiB is no equalization: refused after reading little more, so
// that an endless device or a long audio file costs no memory.
TEST_F(ToolTest, AnEqualizationLargerThan16MiBIsRefusedWithoutReadingItAll) {
    SKIP_UNLESS_ROOT();
    const fs::path zero = file("zero");
    ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << "like /dev/zero";
    { std::ofstream(file("big.json")) << one_band_equalization("glocke", 1000, 6, 1); }
    fs::resize_file(file("big.json"), (size_t{16} << 20) + 1);  // sparse: no disk used
    { std::ofstream(file("just-16-mib.json")) << one_band_equalization("glocke", 1000, 6, 1); }
    fs::resize_file(file("just-16-mib.json"), size_t{16} << 20);
    const struct {
        const char* name;
        fs::path eq;
        int code;
    } cases[] = {
        {"an endless device", zero, 5},
        {"one byte over", file("big.json"), 5},
        {"exactly 16 MiB", file("just-16-mib.json"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_clean_exit_in_memory_limited_child(
            [&] {
                const ToolRun run = run_tool({"info", "--eq", c.eq.string()});
                if (run.code != c.code) return run.code == 0 ? 100 : run.code;
                if (c.code == 5 && run.err.find("larger than 16 MiB") == std::string::npos)
                    return 101;
                return 0;
            },
            "another code: the program's exit code (100: it succeeded); 101: no message");
    }
}

// libsndfile reads a cut file as if it were whole; the program must see that the header
// promised more, or that reading stopped early.
TEST_F(ToolTest, ATruncatedInputIsRefusedUnlessAllowed) {
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"in.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
        {"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {"in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_audio(file(c.name), test_signal(48000, 2, 1.0), c.format);
        const std::string whole = slurp(file(c.name));
        write_text(c.name, whole.substr(0, whole.size() / 10));
        const std::vector<std::string> before = listing();

        const ToolRun refused = run_tool({"render", path(c.name), path("out.wav")});
        EXPECT_EQ(refused.code, 3) << refused.err;
        EXPECT_NE(refused.err.find("is truncated: its header says 48000 frames, "),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(listing(), before);

        const ToolRun allowed =
            run_tool({"render", "-q", "--allow-truncated", path(c.name), path("out.wav")});
        EXPECT_EQ(allowed.code, 0) << allowed.err;
        EXPECT_NE(allowed.err.find("warning: " + path(c.name) + " is truncated"), std::string::npos)
            << allowed.err;
        const int64_t there = read_audio(file(c.name)).frames();
        EXPECT_GT(there, 0);
        EXPECT_LT(there, 48000);
        EXPECT_EQ(read_audio(file("out.wav")).frames(), there);
        fs::remove(file("out.wav"));
        fs::remove(file(c.name));
    }
}

// True once `pid` holds its unfinished output in `folder` open: an unnamed file ("#…") or a
// hidden ".part" one where the file system has no unnamed files.
bool writes_its_output(pid_t pid, const fs::path& folder) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!target.starts_with(folder.string() + "/")) continue;
        const std::string name = target.substr(folder.string().size() + 1);
        if (name.starts_with("#") || name.find(".part") != std::string::npos) return true;
    }
    return false;
}

// Stopped half way, a render removes its temporary file: no half OUT, the old one intact.
TEST_F(ToolTest, InterruptedRenderLeavesNoHalfFile) {
    write_audio(file("in.wav"), test_signal(48000, 2, 20), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("out.wav", "the previous result");
    const std::vector<std::string> before = listing();
    // One frame per block keeps it busy for seconds after it has begun to write.
    const pid_t pid = start_tool({"render", "--block", "1", path("in.wav"), path("out.wav")}, {},
                                 path("stdout"), path("stderr"));
    ASSERT_NE(pid, 0);
    for (int i = 0; i < 20000 && !writes_its_output(pid, dir); ++i) usleep(500);
    ASSERT_TRUE(writes_its_output(pid, dir)) << "the render never started writing";
    kill(pid, SIGINT);
    EXPECT_EQ(wait_for(pid), 130);
    EXPECT_NE(slurp(file("stderr")).find("interrupted"), std::string::npos);
    fs::remove(file("stdout"));
    fs::remove(file("stderr"));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(slurp(file("out.wav")), "the previous result");
}

// Any signal that ends the program, even one that cannot be caught, leaves no temporary
// file, and the program dies of it, as the shell expects.
TEST_F(ToolTest, EveryTerminatingSignalLeavesNothingBehind) {
    write_audio(file("in.wav"), test_signal(48000, 2, 20), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("out.wav", "the previous result");
    const std::vector<std::string> before = listing();
    for (int signal_number :
         {SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        const pid_t pid = start_tool({"render", "--block", "1", path("in.wav"), path("out.wav")},
                                     {}, path("stdout"), path("stderr"));
        ASSERT_NE(pid, 0);
        for (int i = 0; i < 20000 && !writes_its_output(pid, dir); ++i) usleep(500);
        ASSERT_TRUE(writes_its_output(pid, dir)) << "the render never started writing";
        kill(pid, signal_number);
        EXPECT_EQ(wait_for(pid), 128 + signal_number);
        fs::remove(file("stdout"));
        fs::remove(file("stderr"));
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(slurp(file("out.wav")), "the previous result");
    }
}

}  // namespace
}  // namespace orvelkam::test
