// A file or folder that the host changes while the image has it open is seen as
// Linux shows it: every read after a change of a file's bytes or length gives the
// file as it is now, from the image's own position; a listing shows every name
// that stayed exactly once and nothing that never was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// A scripted console that runs the test's change on the host just before it
// delivers chunk number `at`.
class ChangingSource final : public hk::ConsoleSource {
public:
    ChangingSource(std::vector<std::string> chunks, size_t at, std::function<void()> change)
        : script_(std::move(chunks)), at_(at), change_(std::move(change)) {}
    int64_t read(std::span<uint8_t> out) override {
        if (reads_++ == at_) change_();
        return script_.read(out);
    }

private:
    hk::ScriptSource script_;
    size_t at_;
    size_t reads_ = 0;
    std::function<void()> change_;
};

// Lines of `width` bytes each, numbered, with `letter` filling them.
std::string numbered_lines(int count, size_t width, char letter) {
    std::string text;
    for (int i = 0; i < count; i++) {
        std::string line = std::to_string(i) + " ";
        line.resize(width - 1, letter);
        text += line + "\n";
    }
    return text;
}

// What the image's reads of the file it opened gave, before and after console
// read number `at` (the one at which the host changed the file).
struct Reads {
    std::string before, after;
};

Reads file_reads(const test::Run& r, size_t at) {
    Reads out;
    std::vector<hk::TraceRecord> opens = r.calls("openat");
    if (opens.size() != 1 || opens[0].ret < 0) return out;
    uint64_t fd = static_cast<uint64_t>(opens[0].ret);
    size_t console_reads = 0;
    for (const auto& rec : r.calls("read")) {
        if (rec.args[0] == 0) console_reads++;
        if (rec.args[0] != fd || !rec.data) continue;
        (console_reads > at ? out.after : out.before) += *rec.data;
    }
    return out;
}

constexpr size_t CHANGE_AT = 1;  // the answer to less's first prompt; read 0 is the command

// The image pages through root's file "f" with less; the host changes the file in
// `folder`, where root's files are, after the first page.
void expect_reads_after_a_change_to_see_the_file_as_it_is_now(const test::TempDir& folder, const std::string& root) {
    // Small: the whole file fits one host block and its end is known; large: more blocks than one.
    for (int lines : {30, 1000}) {
        const std::string old_text = numbered_lines(lines, 100, 'a');
        struct Case {
            const char* name;
            std::function<void(const test::TempDir&)> change;  // of the folder's file "f"
            // The file as the image's descriptor sees it after the change.
            std::function<std::string()> now;
        } cases[] = {
            {"rewritten in place", [&](const test::TempDir& d) { d.file("f", numbered_lines(lines, 100, 'b')); },
             [&] { return numbered_lines(lines, 100, 'b'); }},
            {"truncated before the image's position", [&](const test::TempDir& d) { fs::resize_file(d.path() / "f", 300); },
             [&] { return old_text.substr(0, 300); }},
            {"grown", [&](const test::TempDir& d) { std::ofstream(d.path() / "f", std::ios::app) << numbered_lines(25, 60, 'c'); },
             [&] { return old_text + numbered_lines(25, 60, 'c'); }},
            {"replaced by another file under its name (the descriptor keeps the old one)",
             [&](const test::TempDir& d) {
                 d.file("f.new", numbered_lines(lines, 100, 'd'));
                 fs::rename(d.path() / "f.new", d.path() / "f");
             },
             [&] { return old_text; }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(lines) + " lines, " + c.name);
            fs::remove(folder.path() / "f");
            folder.file("f", old_text);
            std::vector<std::string> input = {"less /f\n"};
            for (int page = 0; page < 60; page++) input.push_back("\n");
            input.push_back("shutdown\n");
            ChangingSource source(input, CHANGE_AT, [&] { c.change(folder); });
            hk::StringSink sink;
            test::Run r = test::run_image(test::shell_image(), root, source, sink);
            ASSERT_EQ(r.status(), 0) << r.result.report;
            Reads reads = file_reads(r, CHANGE_AT);
            ASSERT_FALSE(reads.before.empty());
            std::string now = c.now();
            EXPECT_EQ(reads.before, old_text.substr(0, reads.before.size()));
            EXPECT_EQ(reads.after, now.size() > reads.before.size() ? now.substr(reads.before.size()) : "");
        }
    }
}

TEST(HostChange, ReadsAfterTheHostChangesAnOpenFileSeeItAsItIsNow) {
    test::TempDir root;
    expect_reads_after_a_change_to_see_the_file_as_it_is_now(root, root.str());
}

// A FUSE mount of a host folder at a folder of its own, for one test: the server
// in a child process that dies with the test, the mount gone when the object goes
// (or, should the test be killed, when fusermount3 sees the server gone:
// auto_unmount). why_not() says why there is none where mounting is impossible.
class FuseMount {
public:
    FuseMount(const fs::path& folder, const fs::path& at) : at_(at) {
#ifndef BACKED_FS
        why_not_ = "the tests were built without libfuse3 (apt-get install libfuse3-dev fuse3)";
        (void)folder;
#else
        if (access("/dev/fuse", F_OK) != 0) {
            why_not_ = "this host has no /dev/fuse";
            return;
        }
        if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
            why_not_ = "fusermount3 is not installed (apt-get install fuse3)";
            return;
        }
        start(folder);
#endif
    }
    ~FuseMount() {
        if (server_ <= 0) return;
        kill(server_, SIGTERM);  // the server unmounts, then exits
        waitpid(server_, nullptr, 0);
        if (mounted()) (void)!std::system(("fusermount3 -u -q -z " + at_.string() + " 2>/dev/null").c_str());
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    const std::string& why_not() const { return why_not_; }

private:
    // Whether the mount point is a file system of its own.
    bool mounted() const {
        struct stat here {}, above {};
        return stat(at_.c_str(), &here) == 0 && stat(at_.parent_path().c_str(), &above) == 0 &&
               here.st_dev != above.st_dev;
    }

#ifdef BACKED_FS
    // Waits up to 10 seconds for the mount; a server that ends first says why on stderr.
    void start(const fs::path& folder) {
        fs::create_directories(at_);
        std::string errors = (at_.parent_path() / "fuse-errors").string();
        pid_t parent = getpid();
        server_ = fork();
        if (server_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, STDERR_FILENO);
            execl(BACKED_FS, BACKED_FS, folder.c_str(), at_.c_str(), "-f", "-s", "-o", "auto_unmount", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && server_ > 0 && !mounted(); i++) {
            int status = 0;
            if (waitpid(server_, &status, WNOHANG) == server_) {
                server_ = 0;
                why_not_ = "the FUSE mount failed: " + test::read_file(errors);
                return;
            }
            usleep(50 * 1000);
        }
        if (!mounted()) why_not_ = "the FUSE mount did not appear: " + test::read_file(errors);
    }
#endif

    fs::path at_;
    pid_t server_ = 0;
    std::string why_not_;
};

// On a file system whose files change where no writer on this host opens them
// (FUSE here; NFS, CIFS, 9p alike), no lease can say that a file changed: every
// read reaches the file system, and sees the change as Linux's read does.
TEST(HostChange, ReadsOfAFuseFileThatItsServerChangesSeeItAsItIsNow) {
    test::TempDir work;
    test::TempDir folder;
    FuseMount mount(folder.path(), work.path() / "mnt");
    if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
    expect_reads_after_a_change_to_see_the_file_as_it_is_now(folder, (work.path() / "mnt").string());
}

// The names of a listing's lines.
std::multiset<std::string> listed_names(const std::string& output) {
    std::multiset<std::string> names;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("n-", 0) == 0) names.insert(line);
    return names;
}

// Calls the change once the image has written `after` times: in the middle of a listing.
class ChangingSink final : public hk::ConsoleSink {
public:
    ChangingSink(size_t after, std::function<void()> change) : after_(after), change_(std::move(change)) {}
    bool write(std::span<const uint8_t> bytes) override {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (++writes_ == after_) change_();
        return true;
    }
    std::string text;

private:
    size_t after_;
    size_t writes_ = 0;
    std::function<void()> change_;
};

TEST(HostChange, AFolderChangedBetweenListingBatchesShowsEveryNameThatStayedOnce) {
    constexpr int NAMES = 400;
    test::TempDir root;
    auto name = [](const char* kind, int i) { return std::string("n-") + kind + "-" + std::to_string(1000 + i); };
    for (int i = 0; i < NAMES; i++) {
        root.file("d/" + name("stays", i), "");
        root.file("d/" + name("goes", i), "");
    }
    // Halfway through the listing's lines (each name is one write, and one for its new line).
    ChangingSink sink(NAMES * 2, [&] {
        for (int i = 0; i < NAMES; i++) {
            fs::remove(root.path() / "d" / name("goes", i));
            root.file("d/" + name("comes", i), "");
        }
    });
    hk::ScriptSource source({"ls /d\n", "shutdown\n"});
    test::Run r = test::run_image(test::shell_image(), root.str(), source, sink);
    ASSERT_EQ(r.status(), 0) << r.result.report;
    std::multiset<std::string> names = listed_names(sink.text);
    for (const auto& n : names) {
        EXPECT_EQ(names.count(n), 1u) << n;
        EXPECT_TRUE(n.find("-stays-") != std::string::npos || n.find("-goes-") != std::string::npos ||
                    n.find("-comes-") != std::string::npos)
            << n;
    }
    for (int i = 0; i < NAMES; i++) EXPECT_EQ(names.count(name("stays", i)), 1u) << name("stays", i);
}

}  // namespace
