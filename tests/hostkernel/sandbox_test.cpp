// Path resolution inside the root: no spelling of a path reaches the host outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "harness.h"
#include "kernel/root_fs.h"

namespace {

using hk::RootFs;
using hk::VirtualPath;

// A host folder with the root inside it, and a file beside the root that no path may reach.
class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        host_.file("outside/secret", "host secret\n");
        host_.file("root/etc/motd", "hello\n");
        host_.dir("root/home/guest");
        host_.link("root/up", "../..");
        host_.link("root/abs-out", "/../../outside/secret");
        host_.link("root/rel-out", "../outside/secret");
        host_.link("root/home/guest/etc-link", "/etc");
        host_.link("root/loop-a", "loop-b");
        host_.link("root/loop-b", "loop-a");
        host_.link("root/to-dev", "/dev/random");
        host_.link("root/dangling", "missing");
        for (int i = 0; i < 41; i++) host_.link("root/chain" + std::to_string(i), "chain" + std::to_string(i + 1));
        host_.file("root/chain41", "end of chain\n");
        host_.link("root/chain-ok", "chain2");
        root_ = host_.str() + "/root";
        walk_ = std::make_unique<RootFs>(hk::UniqueFd(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    }

    // The canonical path the walk arrives at, or the error's name; the walk that
    // opens the final node and the one that only examines it must agree.
    std::string resolve(const std::string& path, const VirtualPath& base = {}, bool follow = true) {
        std::string results[2];
        for (bool want_fd : {true, false}) {
            hk::Lookup r = walk_->resolve(path, base, follow, want_fd);
            results[want_fd] = r.error < 0 ? std::string("error ") + strerrorname_np(-r.error) : hk::to_string(r.node.path);
        }
        EXPECT_EQ(results[0], results[1]) << path;
        return results[1];
    }

    test::TempDir host_;
    std::string root_;
    std::unique_ptr<RootFs> walk_;
};

TEST_F(Sandbox, DotDotNeverClimbsAboveTheRoot) {
    const std::pair<std::string, std::string> cases[] = {
        {"..", "/"},
        {"/../..", "/"},
        {"/../../../etc/motd", "/etc/motd"},
        {"/etc/../../..", "/"},
        {"/home/guest/../../..", "/"},
        {"up", "/"},
        {"/up/outside/secret", "error ENOENT"},
        {"abs-out", "error ENOENT"},
        {"rel-out", "error ENOENT"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(resolve(path), want) << path;
}

TEST_F(Sandbox, RelativePathsStartAtTheBaseAndLinksStayInside) {
    const VirtualPath guest = {"home", "guest"};
    EXPECT_EQ(resolve("etc-link/motd", guest), "/etc/motd");
    EXPECT_EQ(resolve("../../etc", guest), "/etc");
    EXPECT_EQ(resolve(".", guest), "/home/guest");
    EXPECT_EQ(resolve("", guest), "error ENOENT");
    EXPECT_EQ(resolve("etc/motd/", {}), "error ENOTDIR");
    EXPECT_EQ(resolve("etc/motd/.", {}), "error ENOTDIR");
    EXPECT_EQ(resolve("etc/motd/..", {}), "error ENOTDIR");
}

TEST_F(Sandbox, LinkLoopsAndLongChainsGiveEloop) {
    EXPECT_EQ(resolve("loop-a"), "error ELOOP");
    EXPECT_EQ(resolve("chain0"), "error ELOOP");        // 41 links to follow
    EXPECT_EQ(resolve("chain-ok"), "/chain41");          // 40 links
    EXPECT_EQ(resolve("dangling"), "error ENOENT");
    EXPECT_EQ(resolve("dangling", {}, false), "/dangling");
}

TEST_F(Sandbox, DevIsTheDeviceFileSystemFromEverySpelling) {
    EXPECT_EQ(resolve("/dev/random"), "/dev/random");
    EXPECT_EQ(resolve("/etc/../dev/./urandom"), "/dev/urandom");
    EXPECT_EQ(resolve("to-dev"), "/dev/random");
    EXPECT_EQ(resolve("/dev/../etc/motd"), "/etc/motd");
    EXPECT_EQ(resolve("/dev/sda"), "error ENOENT");
    EXPECT_EQ(resolve("/dev/null/x"), "error ENOTDIR");
    hk::Lookup r = walk_->resolve("/dev/zero", {}, true);
    ASSERT_EQ(r.error, 0);
    struct stat st {};
    ASSERT_EQ(walk_->stat(r.node, st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Only the root's own "dev" is the device file system: it hides a "dev" folder of the
// root folder, while a "dev" anywhere below the root is the host's folder it is.
TEST_F(Sandbox, DevShadowsTheRootsDevOnly) {
    host_.file("root/dev/hidden", "shadowed\n");
    host_.file("root/home/dev/notes", "notes\n");
    const VirtualPath home = {"home"};
    const struct {
        std::string path;
        VirtualPath base;
        std::string want;
    } cases[] = {
        {"/dev/hidden", {}, "error ENOENT"},
        {"dev/null", {}, "/dev/null"},
        {"/home/dev/notes", {}, "/home/dev/notes"},
        {"/home/dev/null", {}, "error ENOENT"},
        {"dev/notes", home, "/home/dev/notes"},
        {"dev/zero", home, "error ENOENT"},
        {"../dev/zero", home, "/dev/zero"},
        {"/up/dev/zero", {}, "/dev/zero"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.path, c.base), c.want) << c.path << " from " << hk::to_string(c.base);
}

TEST_F(Sandbox, ParentLookupRefusesRootDotAndDotDot) {
    EXPECT_EQ(walk_->resolve_parent("/", {}).error, -EEXIST);
    EXPECT_EQ(walk_->resolve_parent("/etc/..", {}).error, -EEXIST);
    EXPECT_EQ(walk_->resolve_parent("missing/new", {}).error, -ENOENT);
    hk::ParentLookup p = walk_->resolve_parent("/up/up/new", {});
    ASSERT_EQ(p.error, 0);
    EXPECT_EQ(p.name, "new");
    EXPECT_EQ(hk::to_string(p.parent.path), "/");
}

// The same escapes through the shell: nothing outside the root is shown or created.
TEST_F(Sandbox, TheShellCannotReachOrChangeTheHostOutsideTheRoot) {
    test::Run run = test::run_shell(root_, {"cat /../outside/secret\n", "cat abs-out\n", "cd up\n", "pwd\n",
                                            "mkdir ../escaped\n", "mkdir /up/up/also\n", "ls /..\n"});
    EXPECT_EQ(run.output.find("host secret"), std::string::npos) << run.output;
    EXPECT_FALSE(test::fs::exists(host_.path() / "escaped"));
    EXPECT_FALSE(test::fs::exists(host_.path() / "also"));
    EXPECT_TRUE(test::fs::exists(test::fs::path(root_) / "escaped"));
    EXPECT_NE(run.output.find("# /\n"), std::string::npos) << run.output;
}

// The root is no device file system: a device node in it is examined as it is but
// never opened (EACCES, as on a mount without devices), through a link too, while
// /dev stays hostkernel's own.
void expect_device_node_refused(const std::string& root, const std::string& path, const std::string& mode) {
    struct stat st {};
    ASSERT_EQ(stat((root + path).c_str(), &st), 0) << path;
    test::Run run = test::run_shell(root, {"cat " + path + "\n", "ls -l " + path + "\n", "cat /dev/null\n"});
    EXPECT_EQ(run.output, test::session({"cat open failed: -13\n",
                                         mode + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) +
                                             " 0 " + path + "\n",
                                         ""}))
        << path;
}

TEST(DeviceNodes, TheHostsDevAsTheRootGivesNoDevice) { expect_device_node_refused("/dev", "/null", "crw-rw-rw-"); }

TEST(DeviceNodes, NodesMadeInTheRootAreExaminedButNeverOpened) {
    struct Case {
        const char* name;
        mode_t type;
        dev_t device;
        const char* mode;
    };
    const Case cases[] = {
        {"null-copy", S_IFCHR, makedev(1, 3), "crw-------"},
        {"loop-copy", S_IFBLK, makedev(7, 0), "brw-------"},
    };
    test::TempDir root;
    for (const auto& c : cases) {
        std::string node = root.str() + "/" + c.name;
        if (mknod(node.c_str(), c.type | 0600, c.device) != 0 && errno == EPERM)
            GTEST_SKIP() << "making device nodes needs CAP_MKNOD, which this process lacks";
        root.link(std::string("to-") + c.name, c.name);
        expect_device_node_refused(root.str(), std::string("/") + c.name, c.mode);
        expect_device_node_refused(root.str(), std::string("/to-") + c.name, c.mode);
    }
}

TEST(ReadOnlyRoot, EveryChangeIsRefusedWithErofs) {
    test::TempDir root;
    root.dir("etc");
    hk::RunConfig options = test::config();
    options.kernel.read_only = true;
    test::Run run = test::run_shell(root.str(), {"mkdir new\n", "mkdir etc\n", "mkdir /dev/x\n"}, options);
    EXPECT_EQ(run.output, test::BANNER + "mkdir failed: -30\n# mkdir failed: -17\n# mkdir failed: -30\n# ");
    EXPECT_FALSE(test::fs::exists(root.path() / "new"));
}

}  // namespace
