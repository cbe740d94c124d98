// Tests of what happens when memory runs out: the work runs in a forked child whose address
// space may grow only a little, so that the test program itself never meets the limit.
// POSIX only; sanitizers reserve too much address space for such a limit.
#pragma once

#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvelkam::test {

inline constexpr int kLimitWithoutEffect = 77;

// Runs `work` in a child allowed 256 MiB beyond what it already uses; the child exits with
// what `work` returns, and that must be 0. `codes` says what the other exit codes mean. Where
// the limit does not hold, the test is skipped.
template <class Work>
void expect_clean_exit_in_memory_limited_child(Work&& work, const char* codes) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        setrlimit(RLIMIT_AS, &limit);
        // qemu-user takes the limit but does not apply it (it would bind the emulator itself).
        void* volatile beyond = std::malloc(size_t(512) << 20);  // volatile: the call stays
        if (beyond) {
            std::free(beyond);
            _exit(kLimitWithoutEffect);
        }
        _exit(work());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "the child died, signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kLimitWithoutEffect)
        GTEST_SKIP() << "the address-space limit has no effect here (an emulator?)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << codes;
}

}  // namespace orvelkam::test
#endif
