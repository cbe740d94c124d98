// Where an output goes. A regular file (or a name that does not exist yet) is written under
// no name at all and appears whole when complete; a device, FIFO or socket is written
// straight through. Symbolic links stay links: the file at the end of the chain is what
// gets replaced.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvelkam::tool {

class OutputFile {
public:
    // `name` as the user gave it, "-" for standard output. Throws Failure (exit 9) for a
    // folder, a block device, a file the user may not write or a folder we cannot write into.
    explicit OutputFile(const std::string& name);
    ~OutputFile();  // an output that was not committed leaves nothing behind
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int descriptor() const { return fd_; }
    const std::string& name() const { return name_; }
    // False for pipes, FIFOs, sockets and terminals: formats that go back to finish their
    // header cannot be written there.
    bool seekable() const { return seekable_; }
    // True when the result replaces a file only on commit(); false when written through.
    bool replaces() const { return replaces_; }

    void write_all(const void* data, size_t size);  // throws Failure
    void commit();                                  // throws Failure

private:
    std::string name_;
    std::string target_;  // the file at the end of the link chain
    int fd_ = -1;
    bool seekable_ = true;
    bool replaces_ = true;
    bool owns_fd_ = true;
    std::string named_temporary_;  // only where the file system has no unnamed files
    int named_slot_ = -1;
    bool committed_ = false;
    bool has_old_ = false;
    mode_t old_mode_ = 0;
    uid_t old_uid_ = 0;
    gid_t old_gid_ = 0;
};

// True when `name` is known before opening to take no seeking: a FIFO, a socket, or "-" on a
// pipe. A FIFO's open() waits for a reader, so a format that needs seeking is refused first.
bool is_stream(const std::string& name);

// Removes the temporary file of every output in progress before a terminating signal ends
// the program with that signal, as the shell expects. Installed once, at start.
void remove_temporaries_on_signals();

// The file that `name` leads to through any chain of symbolic links ("" on error).
std::string final_target(const std::string& name);

// True when both names lead to one existing file: any spelling, link or hard link.
bool same_file(const std::string& a, const std::string& b);

struct NamedFile {
    std::string role;  // "OUT", "IN", "--eq", "--csv", …
    std::string name;
};
// Throws Failure (exit 9) when an output names an input or another output; "-" is skipped.
void refuse_outputs_over_inputs(const std::vector<NamedFile>& outputs,
                                const std::vector<NamedFile>& inputs);

}  // namespace orvelkam::tool
