// The command line: options, statuses, reports, traces, and how a run ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

struct Cli {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const test::fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command line in which HK stands for hostkernel; its status is the
// last command's, or hostkernel's own when the line pipes its output onwards.
Cli run_cli(const std::string& line, const test::TempDir& work) {
    std::string script = std::string("HK=\"" HOSTKERNEL " --engine ") + test::engine_name() + "\"; SH=" SHELL_IMAGE "; HOSTILE=" HOSTILE_IMAGE "; cd " + work.str() +
                         " || exit 125; " + line;
    std::string command = "bash -c '" + script + "' >" + work.str() + "/.out 2>" + work.str() + "/.err";
    int raw = std::system(command.c_str());
    Cli r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(work.path() / ".out"), slurp(work.path() / ".err")};
    return r;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { work_.dir("root/etc"); }
    test::TempDir work_;
};

TEST_F(CommandLine, HelpDocumentsOptionsRulesAndStatuses) {
    Cli r = run_cli("$HK --help", work_);
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"--root", "--console", "--fault", "--trace-json", "--timeout", "when=", "129", "126"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

TEST_F(CommandLine, UsageErrorsAndUnloadableImagesEndWith125AndSayWhy) {
    const std::pair<std::string, std::string> cases[] = {
        {"$HK", "no image given"},
        {"$HK --fault read:nope=1 $SH", "bad fault rule 'read:nope=1': unknown field 'nope'"},
        {"$HK --console cooked $SH", "--console takes line or raw"},
        {"$HK --root missing-folder $SH </dev/null", "cannot open root folder"},
        {"$HK --root root missing-image </dev/null", "cannot open image"},
        {"$HK --root root root/etc </dev/null", "not a static x86-64 ELF executable"},
        {"cp $SH two; printf \"\\x02\" | dd of=two bs=1 seek=56 conv=notrunc status=none; $HK --root root two </dev/null",
         "program-header table must hold exactly one entry"},
        {"echo x >text; chmod +x text; $HK --root root text </dev/null", "not a static x86-64 ELF executable"},
    };
    for (const auto& [line, message] : cases) {
        Cli r = run_cli(line, work_);
        EXPECT_EQ(r.status, 125) << line;
        EXPECT_NE(r.err.find(message), std::string::npos) << line << ": " << r.err;
    }
}

TEST_F(CommandLine, ShutdownPowersOffWithStatus0) {
    Cli r = run_cli("echo shutdown | $HK --root root $SH", work_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, test::BANNER);
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, ClosedOutputEndsTheRunQuietlyAsAHangUp) {
    Cli r = run_cli("yes help | $HK --root root $SH | head -1; exit ${PIPESTATUS[1]}", work_);
    EXPECT_EQ(r.status, 129);
    EXPECT_EQ(r.out, "SHELL_SPAWN_OK\n");
    EXPECT_EQ(r.err, "");
}

// Output to a pipe is collected, but all of it is out before the shell waits for input.
TEST_F(CommandLine, OutputToAPipeIsFlushedBeforeEveryConsoleRead) {
    work_.file("dialogue.sh",
               "coproc HKP { $HK --root root $SH; }\n"
               "for i in 1 2; do IFS= read -r -t 5 line <&\"${HKP[0]}\" && echo \"got:$line\"; done\n"
               "IFS= read -r -d \" \" -t 5 p <&\"${HKP[0]}\" && echo \"prompt:$p\"\n"
               "echo uname >&\"${HKP[1]}\"\n"
               "IFS= read -r -t 5 line <&\"${HKP[0]}\" && echo \"got:$line\"\n"
               "echo shutdown >&\"${HKP[1]}\"\n"
               "wait $HKP_PID\n");
    Cli r = run_cli("source dialogue.sh", work_);
    EXPECT_EQ(r.out, "got:SHELL_SPAWN_OK\ngot:VESK_ABI_SHELL_OK\nprompt:#\ngot:Vesk\n") << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CommandLine, CtrlCEndsTheRunWith130WhetherTheImageWaitsOrSpins) {
    // The signal is sent once the process is hostkernel itself, not the shell that
    // is about to become it, and has its handler (SigCgt holds SIGINT's bit); the
    // timeout only keeps a broken build from hanging.
    const std::string when_ready =
        " & pid=$!; for i in $(seq 200); do [ \"$(readlink /proc/$pid/exe)\" = " HOSTKERNEL " ] &&"
        " grep -qE \"^SigCgt:\\s*[0-9a-f]*[2367abef]$\" /proc/$pid/status && break;"
        " sleep 0.05; done; kill -INT $pid; wait $pid";
    for (const char* line : {"sleep 5 | $HK --timeout 20 --root root $SH",
                             "(echo z; sleep 5) | $HK --timeout 20 --root root $HOSTILE"}) {
        Cli r = run_cli(line + when_ready, work_);
        EXPECT_EQ(r.status, 130) << line << ": " << r.err;
    }
}

TEST_F(CommandLine, SysnameIsWhatUnameReports) {
    Cli r = run_cli("echo uname | $HK --sysname Testix --root root $SH", work_);
    EXPECT_EQ(r.out, test::session({"Testix\n"}));
}

TEST_F(CommandLine, TimeoutEndsARunThatWaitsTooLong) {
    Cli r = run_cli("sleep 5 | $HK --timeout 0.3 --root root $SH", work_);
    EXPECT_EQ(r.status, 124);
}

TEST_F(CommandLine, FaultsOfTheImageEndWith126AndAReport) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"c", {"image faulted: SIGSEGV", "address 0x10", "rip ", "last calls:", "read(0, \"c\\n\", 16) = 2"}},
        {"s", {"native system call 39"}},
        {"r", {"register contract broken: getpid: argument 6 (r9 = 0x0000000000000001) is unused and must be 0"}},
    };
    for (const auto& [input, parts] : cases) {
        Cli r = run_cli("echo " + input + " | $HK --root root $HOSTILE", work_);
        EXPECT_EQ(r.status, 126) << input << ": " << r.err;
        for (const auto& part : parts) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    }
}

TEST_F(CommandLine, LaxModeReportsABrokenContractAndGoesOn) {
    Cli r = run_cli("echo r | $HK --lax --root root $HOSTILE", work_);
    EXPECT_EQ(r.status, 129);  // it went on, and hung up at the end of input
    EXPECT_NE(r.err.find("warning: getpid: argument 6"), std::string::npos) << r.err;
}

TEST_F(CommandLine, AKernelAddressIsAnsweredWithEfault) {
    Cli r = run_cli("echo w | $HK --root root $HOSTILE", work_);
    EXPECT_EQ(r.out, "write: -14\n");
    EXPECT_EQ(r.status, 129);
}

TEST_F(CommandLine, TraceDecodesCallsForPeopleAndJsonForPrograms) {
    Cli r = run_cli("printf \"ls /etc\\ncd /nowhere\\n\" | $HK --root root --trace t.txt --trace-json t.json "
                    "--fault chdir:error=EACCES $SH",
                    work_);
    EXPECT_EQ(r.status, 129);
    std::string text = slurp(work_.path() / "t.txt");
    for (const char* line : {"write(1, \"SHELL_SPAWN_OK\\n\", 15) = 15\n", "read(0, \"ls /etc\\n\", 127) = 8\n",
                             "openat(AT_FDCWD, \"/etc\", O_RDONLY, 0) = 2\n", "close(2) = 0\n",
                             "chdir(\"/nowhere\") = -13 EACCES (INJECTED)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    std::string json = slurp(work_.path() / "t.json");
    EXPECT_NE(json.find("{\"seq\":1,\"nr\":1,\"name\":\"write\",\"args\":[\"0x0000000000000001\","),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ret\":15,\"data\":\"SHELL_SPAWN_OK\\u000a\"}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"chdir\""), std::string::npos);
    EXPECT_NE(json.find("\"path\":\"/nowhere\",\"injected\":true}"), std::string::npos) << json;
}

}  // namespace
