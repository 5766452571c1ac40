// The confinement of a run's process: once in force, hostkernel's own code can
// open nothing outside the root and make no host call off its list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "confine.h"
#include "harness.h"

namespace {

// Runs body in a child process (confinement cannot be undone) and returns how
// the child ended (its host calls are those that hostkernel may make): its exit status, or 128 + the signal that ended it.
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A sanitized build has no call list: a sanitizer's runtime makes host calls that no list holds.
#ifdef HOSTKERNEL_SANITIZED
constexpr bool CALL_LIST = false;
#else
constexpr bool CALL_LIST = true;
#endif

class Confine : public ::testing::Test {
protected:
    void SetUp() override {
        host_.file("outside/secret", "host secret\n");
        host_.file("root/inside", "image file\n");
    }
    // Opens the root and confines the calling process below it, and to the call
    // list unless files_only or the build has none.
    bool confine(bool read_only, bool files_only = false) const {
        int root = open((host_.str() + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        hk::Confinement c = hk::confine_files(root, read_only);
        return c.files && (files_only || !CALL_LIST || hk::confine_calls());
    }
    test::TempDir host_;
};

TEST_F(Confine, NothingOutsideTheRootOpensEvenForHostkernelsOwnCode) {
    if (!hk::host_has_landlock()) GTEST_SKIP() << "this host has no Landlock";
    const std::string outside = host_.str() + "/outside/secret", inside = host_.str() + "/root/inside";
    int status = in_child([&] {
        if (!confine(false)) return 10;
        if (open(outside.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 11;
        if (open("/etc/passwd", O_RDONLY) >= 0 || errno != EACCES) return 12;
        if (mkdirat(AT_FDCWD, (host_.str() + "/made").c_str(), 0755) == 0 || errno != EACCES) return 13;
        if (open(inside.c_str(), O_RDONLY) < 0) return 14;
        if (mkdirat(AT_FDCWD, (host_.str() + "/root/made").c_str(), 0755) != 0) return 15;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(in_child([&] { return !confine(true) ? 10 : mkdirat(AT_FDCWD, (host_.str() + "/root/ro").c_str(), 0755) == 0; }), 0)
        << "a read-only root takes no new folder";
}

TEST_F(Confine, SignalsReachOnlyProcessesStartedInsideIt) {
    if (!hk::host_scopes_signals()) GTEST_SKIP() << "this host's Landlock does not scope signals";
    int status = in_child([&] {
        if (!confine(false, true)) return 10;
        if (kill(getppid(), 0) == 0 || errno != EPERM) return 11;
        pid_t inner = fork();
        if (inner == 0) {
            pause();
            _exit(0);
        }
        if (kill(inner, SIGKILL) != 0) return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// The call list alone, with or without Landlock on the host.
TEST_F(Confine, AHostCallOffTheListEndsTheProcessWithSigsys) {
    if (!CALL_LIST) GTEST_SKIP() << "a sanitized build has no call list: the sanitizer's runtime makes host calls of its own";
    constexpr int LIST_REFUSED = 10;
    int status = in_child([] {
        if (!hk::confine_calls()) return LIST_REFUSED;
        return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 1 : 2;
    });
    EXPECT_NE(status, LIST_REFUSED) << "the call list could not be put in force";
    EXPECT_EQ(status, 128 + SIGSYS);
}

}  // namespace
