// The service table against the image: every wrapper of the built probe image
// raises the number that the kernel's table gives the wrapper's name, every
// service has a wrapper, and numbers no service has answer -ENOSYS.
#include <gtest/gtest.h>

#include <set>

#include "abi/service_table.h"
#include "harness.h"

namespace {

// The wrappers that the probe image (tests/image/probe.cpp) calls first, in its
// order; its last call is _exit.
const char* const PROBE_WRAPPERS[] = {
    "read",  "write",  "openat", "close",         "lseek", "newfstatat", "getdents64", "mmap",   "mprotect", "munmap",
    "brk",   "fork",   "execve", "wait4",         "getpid", "clock_gettime", "uname",  "reboot", "getuid",   "geteuid",
    "getgid", "getegid", "setuid", "setgid",      "chdir", "getcwd",     "mkdirat",    "mkdir",  "gettid",
};

// One run of the probe image, shared by the tests that read its trace.
const test::Run& probe_run() {
    static test::TempDir root;
    static const test::Run run = test::run_image(test::probe_image(), root.str(), {});
    return run;
}

TEST(ServiceTable, EveryWrapperRaisesTheNumberTheKernelGivesItsName) {
    const test::Run& run = probe_run();
    ASSERT_GE(run.trace.size(), std::size(PROBE_WRAPPERS)) << run.result.report;
    for (size_t i = 0; i < std::size(PROBE_WRAPPERS); i++) {
        const hk::ServiceRow* row = hk::find_service(PROBE_WRAPPERS[i]);
        ASSERT_NE(row, nullptr) << PROBE_WRAPPERS[i] << " has no service";
        EXPECT_EQ(run.trace[i].nr, row->nr) << "the wrapper " << PROBE_WRAPPERS[i] << " (call " << i + 1 << ")";
    }
    // The probe's last call is _exit's.
    EXPECT_EQ(run.trace.back().nr, hk::find_service("_exit")->nr);
}

TEST(ServiceTable, EveryServiceHasAWrapperAndKeepsItsContract) {
    const test::Run& run = probe_run();
    std::set<uint32_t> raised;
    for (const auto& call : run.trace) raised.insert(call.nr);
    for (const auto& row : hk::service_table()) EXPECT_TRUE(raised.count(row.nr)) << row.name << " was never raised";
    // A wrapper that filled a register against its service's kinds would have ended the run.
    EXPECT_EQ(run.result.outcome, hk::Outcome::Exited) << run.result.report;
}

TEST(ServiceLookup, EveryRowIsFoundByItsNumberNameAndAlias) {
    std::set<std::string_view> names;
    for (const auto& row : hk::service_table()) {
        EXPECT_EQ(hk::find_service(row.nr), &row) << row.name;
        EXPECT_EQ(hk::find_service(row.name), &row) << row.name;
        if (!row.alias.empty()) {
            EXPECT_EQ(hk::find_service(row.alias), &row) << row.alias;
        }
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    }
    EXPECT_EQ(hk::find_service("mkdir"), hk::find_service("mkdirat"));
    EXPECT_EQ(hk::find_service("exit"), hk::find_service("_exit"));
    EXPECT_EQ(hk::find_service("no_such_service"), nullptr);
}

// Service nr raised with every argument register 0.
std::vector<uint8_t> raise(uint32_t nr) {
    return {0xb8, uint8_t(nr), uint8_t(nr >> 8), uint8_t(nr >> 16), uint8_t(nr >> 24),  // mov $nr, %eax
            0x31, 0xff, 0x31, 0xf6, 0x31, 0xd2,                                      // xor edi, esi, edx
            0x45, 0x31, 0xd2, 0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9,                    // xor r10d, r8d, r9d
            0xcd, 0x80};                                                            // int $0x80
}

// Service nr, then _exit(0).
std::vector<uint8_t> raise_then_exit(uint32_t nr, uint32_t exit_nr) {
    std::vector<uint8_t> code = raise(nr);
    for (uint8_t b : raise(exit_nr)) code.push_back(b);
    return code;
}

TEST(ServiceNumbers, ThoseOfNoServiceAnswerEnosysAndTheRunGoesOn) {
    const hk::ServiceRow* exit = hk::find_service("_exit");
    ASSERT_NE(exit, nullptr);
    std::vector<uint32_t> unassigned = {12, 21, 25, 0x80000000u};
    uint32_t past = 0;
    for (const auto& row : hk::service_table()) past = std::max(past, row.nr + 1);
    unassigned.push_back(past);
    for (uint32_t nr : unassigned) {
        ASSERT_EQ(hk::find_service(nr), nullptr) << nr;
        test::TempDir dir;
        test::write_code_image(dir.path() / "code", raise_then_exit(nr, exit->nr));
        test::Run r = test::run_image((dir.path() / "code").string(), dir.str(), {});
        ASSERT_EQ(r.trace.size(), 2u) << nr << r.result.report;
        EXPECT_EQ(r.trace[0].nr, nr);
        EXPECT_EQ(r.trace[0].ret, -ENOSYS) << nr;
        EXPECT_EQ(r.result.outcome, hk::Outcome::Exited) << nr << r.result.report;
        EXPECT_EQ(r.status(), 0) << nr;
    }
}

}  // namespace
