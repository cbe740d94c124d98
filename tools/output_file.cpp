#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli.h"

namespace orvelkam::tool {
namespace {

// ---------------------------------------------------------------------------
// Temporary names that a signal handler must remove: plain memory, written before the
// name exists on disk and cleared after it is gone, so that the handler needs no lock.

constexpr int kSlots = 4;
char g_temporaries[kSlots][PATH_MAX];
volatile std::sig_atomic_t g_in_use[kSlots];

int remember_temporary(const std::string& path) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_in_use[i]) continue;
        std::strncpy(g_temporaries[i], path.c_str(), PATH_MAX - 1);
        g_temporaries[i][PATH_MAX - 1] = '\0';
        g_in_use[i] = 1;
        return i;
    }
    return -1;
}

void forget_temporary(int slot) {
    if (slot >= 0) g_in_use[slot] = 0;
}

// Holds back signals while a temporary name comes into being and is remembered, so that the
// handler neither misses it nor removes a file of that name that belongs to someone else.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

void write_stderr(const char* text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

extern "C" void on_terminating_signal(int signal_number) {
    for (int i = 0; i < kSlots; ++i)
        if (g_in_use[i]) unlink(g_temporaries[i]);
    // A reader that went away is no news to anyone; other signals get one line.
    if (signal_number != SIGPIPE) {
        char digits[12];
        int n = 0;
        for (int v = signal_number; v > 0 && n < 11; v /= 10) digits[n++] = char('0' + v % 10);
        char text[64] = "\norvelkam: interrupted by signal ";
        size_t at = std::strlen(text);
        while (n > 0) text[at++] = digits[--n];
        text[at++] = '\n';
        text[at] = '\0';
        write_stderr(text);
    }
    // Die of the same signal, so that the shell sees 128 + its number.
    std::signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail(const std::string& message) { throw Failure(kExitOutputFailed, message); }

int connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            return fd;
        const int error = errno;
        close(fd);
        errno = error;
        if (error != EPROTOTYPE) return -1;
    }
    return -1;
}

// The descriptor of ours that `name` names through its chain of links (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N), or -1. A socket cannot be opened again by such a name.
int inherited_descriptor(const std::string& name) {
    std::string path = name;
    for (int hop = 0; hop < 40; ++hop) {
        for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
            const std::string p = prefix;
            if (path.starts_with(p) && path.size() > p.size() &&
                path.find_first_not_of("0123456789", p.size()) == std::string::npos)
                return std::atoi(path.c_str() + p.size());
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n <= 0) return -1;
        link.resize(static_cast<size_t>(n));
        if (link.front() != '/') path = folder_of(path) + "/" + link;
        else path = link;
    }
    return -1;
}

}  // namespace

void remove_temporaries_on_signals() {
    // Every signal whose default action ends the process; SIGKILL cannot be caught, which
    // is why unfinished outputs have no name.
    static const int kSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,
                                   SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE,
                                   SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                                   SIGIO,   SIGSTKFLT, SIGPWR,  SIGSYS};
    auto install = [](int signal_number) {
        struct sigaction now {};
        if (sigaction(signal_number, nullptr, &now) != 0) return;
        if (now.sa_handler == SIG_IGN) return;  // nohup and friends: stay ignored
        struct sigaction action {};
        action.sa_handler = on_terminating_signal;
        sigfillset(&action.sa_mask);  // one cleanup at a time
        sigaction(signal_number, &action, nullptr);
    };
    for (int s : kSignals) install(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install(s);
}

std::string final_target(const std::string& name) {
    std::string path = name;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? path : std::string();
        if (!S_ISLNK(st.st_mode)) return path;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n <= 0) return {};
        link.resize(static_cast<size_t>(n));
        if (link.front() != '/') {
            const size_t slash = path.rfind('/');
            link = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
        }
        path = link;
    }
    errno = ELOOP;
    return {};
}

bool is_stream(const std::string& name) {
    if (name == "-") return lseek(STDOUT_FILENO, 0, SEEK_CUR) == -1;
    // stat() follows the links as the kernel does, also through /proc/self/fd to a pipe,
    // which has no name that a chain of readlink() could end at.
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // Names of files still to be made: the same once links and "./" are resolved.
    const std::string ta = final_target(a), tb = final_target(b);
    if (ta.empty() || tb.empty()) return false;
    std::error_code ec;
    return std::filesystem::weakly_canonical(ta, ec) == std::filesystem::weakly_canonical(tb, ec);
}

void refuse_outputs_over_inputs(const std::vector<NamedFile>& outputs,
                                const std::vector<NamedFile>& inputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& out = outputs[i];
        if (out.name.empty() || out.name == "-") continue;
        for (const NamedFile& in : inputs)
            if (!in.name.empty() && in.name != "-" && same_file(out.name, in.name))
                fail(out.role + " names the same file as " + in.role + " (" + in.name +
                     "); ORVELKAM never overwrites its inputs");
        for (size_t j = 0; j < i; ++j)
            if (!outputs[j].name.empty() && outputs[j].name != "-" &&
                same_file(out.name, outputs[j].name))
                fail(out.role + " and " + outputs[j].role + " name the same file (" + out.name +
                     ")");
    }
}

OutputFile::OutputFile(const std::string& name) : name_(name) {
    if (name == "-") {
        fd_ = STDOUT_FILENO;
        owns_fd_ = false;
        replaces_ = false;
        seekable_ = lseek(fd_, 0, SEEK_CUR) != -1;
        return;
    }
    // A chain that ends at a pipe or socket (/dev/stdout in a pipeline: /proc/self/fd/1,
    // then "pipe:[…]") has no path at its end: it is written through like a FIFO.
    struct stat st {};
    if (stat(name.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        replaces_ = false;
        const int inherited = inherited_descriptor(name);
        fd_ = inherited >= 0         ? fcntl(inherited, F_DUPFD_CLOEXEC, 3)
              : S_ISSOCK(st.st_mode) ? connect_socket(final_target(name))
                                     : open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail("cannot write " + name + ": " + std::strerror(errno));
        seekable_ = false;
        return;
    }
    target_ = final_target(name);
    if (target_.empty()) fail("cannot follow the links of " + name + ": " + std::strerror(errno));
    const std::string shown = target_ == name ? name : name + " (a link to " + target_ + ")";

    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail(shown + " is a folder; OUT must name a file");
        if (S_ISBLK(st.st_mode))
            fail(shown + " is a block device; ORVELKAM does not write onto disks");
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            // Written through as a shell redirection would; a FIFO waits for its reader.
            replaces_ = false;
            fd_ = S_ISSOCK(st.st_mode) ? connect_socket(target_)
                                       : open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) fail("cannot write " + shown + ": " + std::strerror(errno));
            seekable_ = lseek(fd_, 0, SEEK_CUR) != -1;
            return;
        }
        // The folder may be writable while the file is not: replacing it would get round
        // its permissions, which cp would not do either.
        if (access(target_.c_str(), W_OK) != 0)
            fail("cannot write " + shown + ": " + std::strerror(errno));
        has_old_ = true;
        old_mode_ = st.st_mode & 07777;
        old_uid_ = st.st_uid;
        old_gid_ = st.st_gid;
    } else if (errno != ENOENT) {
        fail("cannot write " + shown + ": " + std::strerror(errno));
    }

    const std::string folder = folder_of(target_);
    fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a hidden sibling, removed on failure and on signals.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const std::string candidate =
                folder + "/" +
                format(".%s.orvelkam-%d-%d.part", base_of(target_).c_str(),
                       static_cast<int>(getpid()), attempt);
            const SignalsHeld held;
            fd_ = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                named_temporary_ = candidate;
                named_slot_ = remember_temporary(candidate);
            } else if (errno != EEXIST) {
                break;
            }
        }
    }
    if (fd_ < 0) fail("cannot write into " + folder + ": " + std::strerror(errno));
    if (has_old_) {
        // The new file takes the old one's place with its permissions and, for root, its
        // owner; the mode goes last, since a change of owner clears the set-id bits.
        const char* failed = nullptr;
        if (geteuid() == 0 && fchown(fd_, old_uid_, old_gid_) != 0) failed = "owner";
        else if (fchmod(fd_, old_mode_) != 0) failed = "permissions";
        if (failed) {
            const int error = errno;
            // No destructor runs for a constructor that throws: tidy up here.
            close(fd_);
            fd_ = -1;
            if (!named_temporary_.empty()) unlink(named_temporary_.c_str());
            forget_temporary(named_slot_);
            fail("cannot give the new " + shown + " its old " + failed + ": " +
                 std::strerror(error));
        }
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0 && owns_fd_) close(fd_);
    if (!committed_ && !named_temporary_.empty()) unlink(named_temporary_.c_str());
    forget_temporary(named_slot_);
}

void OutputFile::write_all(const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write " + name_ + ": " + std::strerror(n < 0 ? errno : EIO));
        at += n;
        size -= static_cast<size_t>(n);
    }
}

void OutputFile::commit() {
    if (committed_) return;
    if (!replaces_) {
        if (owns_fd_) {
            const int closed = close(fd_);
            fd_ = -1;
            if (closed != 0) fail("cannot finish " + name_ + ": " + std::strerror(errno));
        }
        committed_ = true;
        return;
    }
    // On disk before it has a name, so that a crash leaves the old file or the new one.
    if (fsync(fd_) != 0 && errno != EINVAL)
        fail("cannot finish " + name_ + ": " + std::strerror(errno));
    std::string temporary = named_temporary_;
    int slot = named_slot_;
    if (temporary.empty()) {
        // An unnamed file gets a hidden name beside the target, which rename() then moves
        // over it in one step; linkat() alone would not replace an existing file.
        const std::string folder = folder_of(target_);
        const std::string self = format("/proc/self/fd/%d", fd_);
        for (int attempt = 0; attempt < 100 && temporary.empty(); ++attempt) {
            const std::string candidate =
                folder + "/" +
                format(".%s.orvelkam-%d-%d.part", base_of(target_).c_str(),
                       static_cast<int>(getpid()), attempt);
            const SignalsHeld held;
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                temporary = candidate;
                slot = remember_temporary(candidate);
                break;
            }
            if (errno != EEXIST) fail("cannot put " + name_ + " in place: " + std::strerror(errno));
        }
        if (temporary.empty()) fail("cannot put " + name_ + " in place: no free temporary name");
    }
    if (rename(temporary.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        forget_temporary(slot);
        fail("cannot put " + name_ + " in place: " + std::strerror(error));
    }
    forget_temporary(slot);
    named_temporary_.clear();
    named_slot_ = -1;
    committed_ = true;
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) fail("cannot finish " + name_ + ": " + std::strerror(errno));
}

}  // namespace orvelkam::tool
