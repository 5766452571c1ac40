// The device file system's inode numbers, end to end: a folder's listing and stat
// give every name the same inode, as on Linux, in /dev and in the root that shows it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

// One line of the inodes image: a listed name, the inode its record gave and the
// one its stat gave ("-" and the stat of the folder's descriptor on its first line).
struct Examined {
    std::string name;
    std::string listed;
    std::string examined;
};

// The image's lines by folder, in the order it printed them.
std::map<std::string, std::vector<Examined>> by_folder(const std::string& output) {
    std::map<std::string, std::vector<Examined>> folders;
    std::istringstream lines(output);
    std::string folder;
    Examined e;
    while (lines >> folder >> e.name >> e.listed >> e.examined) folders[folder].push_back(e);
    return folders;
}

std::vector<std::string> names(const std::vector<Examined>& lines) {
    std::vector<std::string> out;
    for (const auto& e : lines) out.push_back(e.name);
    return out;
}

const Examined& line_of(const std::vector<Examined>& lines, const std::string& name) {
    static const Examined none{"", "missing", "missing"};
    for (const auto& e : lines)
        if (e.name == name) return e;
    return none;
}

class Inodes : public ::testing::Test {
protected:
    void SetUp() override {
        root_.dir("dev/host-only");  // the root's own dev, which /dev shadows
        root_.file("file", "x");
        root_.dir("folder");
        root_.link("link", "file");
        hk::RunConfig options = test::config();
        options.args = {"/dev", "/", "/dev/", "/dev/.."};
        run_ = test::run_image(INODES_IMAGE, root_.str(), {}, options);
        ASSERT_EQ(run_.status(), 0) << run_.output << run_.result.report;
        folders_ = by_folder(run_.output);
    }

    // Every name of the folder's listing is the inode its stat gives, and "." is
    // the folder's own descriptor.
    void expect_listing_agrees_with_stat(const std::string& folder) {
        const auto& lines = folders_[folder];
        ASSERT_FALSE(lines.empty()) << folder << " in\n" << run_.output;
        ASSERT_EQ(lines[0].name, "(descriptor)") << folder;
        for (size_t i = 1; i < lines.size(); i++)
            EXPECT_EQ(lines[i].listed, lines[i].examined) << folder << " " << lines[i].name;
        EXPECT_EQ(line_of(lines, ".").listed, lines[0].examined) << folder;
    }

    test::TempDir root_;
    test::Run run_;
    std::map<std::string, std::vector<Examined>> folders_;
};

TEST_F(Inodes, DevListsItsFolderTheRootAndFourDevicesInByteOrder) {
    const std::vector<std::string> want = {"(descriptor)", ".", "..", "null", "random", "urandom", "zero"};
    EXPECT_EQ(names(folders_["/dev"]), want) << run_.output;
    EXPECT_EQ(names(folders_["/dev/"]), want) << run_.output;
}

TEST_F(Inodes, EveryNameInDevIsListedWithTheInodeItsStatGives) {
    expect_listing_agrees_with_stat("/dev");
    expect_listing_agrees_with_stat("/dev/");
    // ".." of /dev is the root, as stat of /dev/.. says.
    ASSERT_FALSE(folders_["/"].empty()) << run_.output;
    EXPECT_EQ(line_of(folders_["/dev"], "..").listed, folders_["/"][0].examined) << run_.output;
}

TEST_F(Inodes, EveryNameInTheRootIsListedWithTheInodeItsStatGives) {
    expect_listing_agrees_with_stat("/");
    expect_listing_agrees_with_stat("/dev/..");
    const auto& root = folders_["/"];
    ASSERT_FALSE(root.empty()) << run_.output;
    ASSERT_FALSE(folders_["/dev"].empty()) << run_.output;
    // The root's dev is /dev, and its ".." the root itself, as at Linux's root.
    EXPECT_EQ(line_of(root, "dev").listed, folders_["/dev"][0].examined) << run_.output;
    EXPECT_EQ(line_of(root, "..").listed, root[0].examined) << run_.output;
    for (const char* name : {"file", "folder", "link"}) EXPECT_NE(line_of(root, name).listed, "missing") << name;
}

TEST_F(Inodes, EveryNodeOfDevHasAnInodeOfItsOwn) {
    std::set<std::string> inodes;
    const auto& dev = folders_["/dev"];
    for (const char* name : {".", "null", "random", "urandom", "zero"}) inodes.insert(line_of(dev, name).examined);
    EXPECT_EQ(inodes.size(), 5u) << run_.output;
}

}  // namespace
