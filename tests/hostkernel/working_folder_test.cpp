// The working folder is held by its descriptor: a relative path costs its own
// components however deep the folder is, follows the folder where the host moves
// it inside the root, and never reaches a folder that the host moved out of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "harness.h"
#include "kernel/root_fs.h"

namespace {

namespace fs = std::filesystem;

// Host lookups by name that one walk from a folder `depth` levels down costs:
// one per component of its own, none for the levels above (each level holds a
// file f; the parent is a host folder below the root at every depth).
TEST(WorkingFolderCost, ARelativePathCostsItsOwnComponentsAtAnyDepth) {
    struct Case {
        const char* path;
        bool parent_only;
        size_t lookups;
    };
    const Case cases[] = {
        {"f", false, 1},     // the file
        {"../f", false, 2},  // the climb and the file above
        {"new", true, 0},    // the folder that would hold "new": the held one
        {"..", false, 1},
    };
    for (int depth : {2, 3, 50}) {
        test::TempDir root;
        std::string deep;
        for (int i = 0; i < depth; i++) {
            deep += "d/";
            root.file(deep + "f", "");
        }
        hk::RootFs walk(hk::UniqueFd(open(root.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
        hk::Lookup held = walk.resolve_at(walk.root(), deep, true);
        ASSERT_EQ(held.error, 0);
        for (const auto& c : cases) {
            size_t before = walk.host_lookups();
            int error = c.parent_only ? walk.resolve_parent_at(held.node, c.path).error
                                      : walk.resolve_at(held.node, c.path, true, false).error;
            EXPECT_EQ(error, 0) << c.path << " at depth " << depth;
            EXPECT_EQ(walk.host_lookups() - before, c.lookups) << c.path << " at depth " << depth;
        }
    }
}

// Folders so deep that their host path is longer than the host tells through
// /proc: they are made, and removed again, one level at a time.
class TooDeepToTell {
public:
    static constexpr size_t LEVELS = 17;
    static constexpr size_t NAME = 250;  // 17 levels of 251 bytes: more than 4096

    explicit TooDeepToTell(const std::string& top) {
        held_.emplace_back(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (size_t i = 0; i < LEVELS; i++) {
            std::string name = std::string(NAME - 2, 'n') + std::to_string(10 + i);
            mkdirat(held_.back().get(), name.c_str(), 0755);
            held_.emplace_back(openat(held_.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            names.push_back(name);
        }
        close(openat(readable(LEVELS).get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    ~TooDeepToTell() {
        unlinkat(readable(LEVELS).get(), "f", 0);
        for (size_t i = LEVELS; i > 0; i--) unlinkat(readable(i - 1).get(), names[i - 1].c_str(), AT_REMOVEDIR);
    }
    std::string path() const {
        std::string p;
        for (const auto& name : names) p += name + "/";
        return p;
    }
    hk::VirtualPath names;

private:
    // Level i (0: the top) opened for making and removing names in it.
    hk::UniqueFd readable(size_t i) const {
        return hk::UniqueFd(openat(held_[i].get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    std::vector<hk::UniqueFd> held_;
};

// Where the host cannot tell a held folder's place, the folder is found again by its path.
TEST(WorkingFolderPlace, AFolderWhoseHostPathIsTooLongToTellIsFoundByItsPath) {
    test::TempDir root;
    TooDeepToTell deep(root.str());
    hk::RootFs walk(hk::UniqueFd(open(root.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    hk::Lookup held = walk.resolve_at(walk.root(), deep.path(), true);
    ASSERT_EQ(held.error, 0);
    hk::Place place = walk.locate(held.node);
    EXPECT_EQ(place.error, 0);
    EXPECT_TRUE(place.by_names);
    EXPECT_EQ(place.path, deep.names);
    size_t before = walk.host_lookups();
    hk::Lookup f = walk.resolve_at(held.node, "f", true, false);
    EXPECT_EQ(f.error, 0);
    EXPECT_EQ(walk.host_lookups() - before, TooDeepToTell::LEVELS + 1);  // every level again, then f
    hk::Lookup up = walk.resolve_at(held.node, "../..", true);
    ASSERT_EQ(up.error, 0);
    EXPECT_EQ(up.node.path, hk::VirtualPath(deep.names.begin(), deep.names.end() - 2));
}

// The shell's input, one line per console read; a line's change is made on the
// host just before the shell reads it.
struct Line {
    std::string text;
    std::function<void()> change;
};

class HostChangesBetweenLines final : public hk::ConsoleSource {
public:
    explicit HostChangesBetweenLines(std::vector<Line> lines) : lines_(std::move(lines)) {}
    int64_t read(std::span<uint8_t> out) override {
        if (next_ == lines_.size()) return 0;
        const Line& line = lines_[next_++];
        if (line.change) line.change();
        if (line.text.size() > out.size()) return -1;  // the test's lines fit the shell's buffer
        std::copy(line.text.begin(), line.text.end(), out.begin());
        return static_cast<int64_t>(line.text.size());
    }

private:
    std::vector<Line> lines_;
    size_t next_ = 0;
};

// A host folder with the root inside it: /a/b/c in the root, a file in c and in
// b, and a file beside the root that no path may reach.
class WorkingFolder : public ::testing::Test {
protected:
    void SetUp() override {
        host_.file("outside/secret", "host secret\n");
        host_.file("root/a/b/c/f", "in c\n");
        host_.file("root/a/b/g", "in b\n");
    }
    fs::path root() const { return host_.path() / "root"; }

    // The console after `cd /a/b/c`, the host's change, then each command.
    std::string run_after(std::function<void()> change, const std::vector<std::string>& commands) {
        std::vector<Line> lines = {{"cd /a/b/c\n", nullptr}};
        for (const auto& command : commands) lines.push_back({command + "\n", nullptr});
        lines.push_back({"shutdown\n", nullptr});
        lines[1].change = std::move(change);
        HostChangesBetweenLines source(std::move(lines));
        hk::StringSink sink;
        test::Run r = test::run_image(test::shell_image(), root().string(), source, sink);
        EXPECT_EQ(r.status(), 0) << r.result.report;
        return sink.text;
    }

    test::TempDir host_;
};

// Where the host moves the working folder or a folder above it inside the root,
// the shell goes on in the same folder, at its new path, and ".." climbs from
// there, never above the root.
TEST_F(WorkingFolder, FollowsTheFolderWhereTheHostMovesItInsideTheRoot) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        std::vector<std::string> commands;
        std::string expected;
    };
    const Case cases[] = {
        {"a folder above renamed", "a", "renamed",
         {"cat f", "pwd", "cd ..", "pwd", "cat g"},
         test::session({"", "in c\n", "/renamed/b/c\n", "", "/renamed/b\n", "in b\n"})},
        {"moved deeper", "a", "z/y/x",
         {"cat f", "pwd", "cat ../g", "cd ../../..", "pwd", "cd ../../../..", "pwd"},
         test::session({"", "in c\n", "/z/y/x/b/c\n", "in b\n", "", "/z/y\n", "", "/\n"})},
        {"moved to the top", "a/b/c", "c",
         {"cat f", "pwd", "cat ../g", "cd ../../..", "pwd"},
         test::session({"", "in c\n", "/c\n", "cat open failed: -2\n", "", "/\n"})},
    };
    for (const auto& c : cases) {
        SetUp();
        fs::create_directories(root() / c.to);
        std::string output = run_after([&] { fs::rename(root() / c.from, root() / c.to); }, c.commands);
        EXPECT_EQ(output, c.expected) << c.what;
        fs::remove_all(root());
    }
}

// A working folder that the host moves out of the root is out of reach: no
// relative path names anything, getcwd has no path to give, and an absolute path
// leads back into the root.
TEST_F(WorkingFolder, MovedOutOfTheRootItIsOutOfReach) {
    std::string output = run_after([&] { fs::rename(root() / "a", host_.path() / "outside/a"); },
                                   {"cat f", "pwd", "cd ..", "cat ../../../secret", "cd .", "cd /a", "cd /", "pwd"});
    EXPECT_EQ(output, test::session({"", "cat open failed: -2\n", "pwd failed: -2\n", "cd failed: -2\n",
                                     "cat open failed: -2\n", "cd failed: -2\n", "cd failed: -2\n", "", "/\n"}));
}

// A working folder that the host removes is as on Linux: nothing can be found or
// made in it, getcwd answers ENOENT, ".." climbs to where its parent is; a new
// folder of the same name is another folder.
TEST_F(WorkingFolder, RemovedItHoldsNothingAndDotDotStillClimbs) {
    std::string output = run_after(
        [&] {
            fs::remove_all(root() / "a/b/c");
            host_.file("root/a/b/c/new", "new c\n");
        },
        {"cat f", "cat new", "mkdir x", "pwd", "cd ..", "pwd", "cat c/new"});
    EXPECT_EQ(output, test::session({"", "cat open failed: -2\n", "cat open failed: -2\n", "mkdir failed: -2\n",
                                     "pwd failed: -2\n", "", "/a/b\n", "new c\n"}));
    EXPECT_FALSE(fs::exists(root() / "a/b/c/x"));
}

// ".." one level at a time, and many at once, stops at "/", from a host folder and from /dev.
TEST_F(WorkingFolder, DotDotChainsStopAtTheRoot) {
    std::string output = run_after(nullptr, {"cd ..", "pwd", "cd ..", "pwd", "cd ..", "pwd", "cd ..", "pwd", "cd /a/b/c",
                                             "cd ../../../../../..", "pwd", "cd /dev", "cd ../..", "pwd"});
    EXPECT_EQ(output,
              test::session({"", "", "/a/b\n", "", "/a\n", "", "/\n", "", "/\n", "", "", "/\n", "", "", "/\n"}));
}

}  // namespace
