// The example images of examples/ and docs/images.md: what they print, how they end,
// the calls they make, the build by hand that the document shows, and the statuses
// that the document's table of endings gives an image's _exit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace {

const std::string LINE = "hello from an image\n";
// image.ld puts read-only data in the header page, just below the code.
constexpr uint64_t HEADER_PAGE = 0x1FFFF000;

// A call as one line: its number, all six argument registers, its result.
std::string call_text(const hk::TraceRecord& r) {
    std::string s = r.name + "[" + std::to_string(r.nr) + "](";
    for (size_t i = 0; i < r.args.size(); i++) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%s0x%" PRIx64, i ? ", " : "", r.args[i]);
        s += buf;
    }
    return s + ") = " + std::to_string(r.ret);
}

// One line on descriptor 1 from the header page, then power-off: exactly these two
// calls with exactly these registers, every unused one 0. The run is strict, so a
// broken contract would have ended it as a fault.
void expect_hello_run(const test::Run& run, const std::string& what) {
    EXPECT_EQ(run.output, LINE) << what;
    EXPECT_EQ(run.result.outcome, hk::Outcome::PoweredOff) << what << ": " << run.result.report;
    EXPECT_EQ(run.status(), 0) << what;
    ASSERT_EQ(run.trace.size(), 2u) << what;
    const hk::TraceRecord& write = run.trace[0];
    uint64_t text = write.args[1];
    EXPECT_TRUE(text >= HEADER_PAGE && text + LINE.size() <= test::CODE_IMAGE_ENTRY) << what << std::hex << ": 0x" << text;
    char expected_write[96];
    std::snprintf(expected_write, sizeof expected_write, "write[1](0x1, 0x%" PRIx64 ", 0x%zx, 0x0, 0x0, 0x0) = %zu",
                  text, LINE.size(), LINE.size());
    EXPECT_EQ(call_text(write), expected_write) << what;
    EXPECT_EQ(write.data, LINE) << what;
    EXPECT_EQ(call_text(run.trace[1]), "reboot[20](0xfee1dead, 0x28121969, 0x4321fedc, 0x0, 0x0, 0x0) = 0") << what;
}

struct Example {
    const char* name;
    const char* image;  // as the build makes it
    const char* built_by_hand;  // the file the document's commands make
};

const Example EXAMPLES[] = {
    {"Assembly", HELLO_IMAGE, "hello"},
    {"Cpp", HELLO_CPP_IMAGE, "hello-cpp"},
};

class ExampleImage : public ::testing::TestWithParam<Example> {
protected:
    test::TempDir root_;
};

TEST_P(ExampleImage, WritesOneLineThenPowersOff) {
    expect_hello_run(test::run_image(GetParam().image, root_.str(), {}), GetParam().image);
}

// The document's command line and the output it shows, trace included.
TEST_P(ExampleImage, CommandLineShowsTheLineAndTheTraceOfTheDocument) {
    test::TempDir work;
    std::string command = std::string(HOSTKERNEL " --engine ") + test::engine_name() + " --root " + root_.str() +
                          " --trace - " + GetParam().image + " </dev/null >" + work.str() + "/out 2>" + work.str() +
                          "/err";
    int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << command;
    EXPECT_EQ(WEXITSTATUS(raw), 0) << test::read_file(work.path() / "err");
    EXPECT_EQ(test::read_file(work.path() / "out"), LINE);
    EXPECT_EQ(test::read_file(work.path() / "err"),
              "write(1, \"hello from an image\\n\", 20) = 20\n"
              "reboot(0xfee1dead, 0x28121969, 0x4321fedc, NULL) = 0\n");
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleImage, ::testing::ValuesIn(EXAMPLES),
                         [](const auto& info) { return std::string(info.param.name); });

// The commands of every ```sh block of docs/images.md, run as written from the
// repository root, with the document's /tmp/hello replaced by a folder of the test's.
std::string documented_build_commands(const std::string& folder) {
    std::istringstream doc(test::read_file(test::fs::path(SOURCE_DIR) / "docs" / "images.md"));
    std::string commands, line;
    bool inside = false;
    while (std::getline(doc, line)) {
        if (!inside && line == "```sh") {
            inside = true;
        } else if (inside && line == "```") {
            inside = false;
        } else if (inside) {
            const std::string shown = "/tmp/hello";
            for (size_t at = line.find(shown); at != std::string::npos; at = line.find(shown, at + folder.size()))
                line.replace(at, shown.size(), folder);
            commands += line + "\n";
        }
    }
    return commands;
}

TEST(ExampleByHand, TheDocumentsBuildCommandsMakeImagesThatRunAlike) {
    test::TempDir work, root;
    std::string commands = documented_build_commands(work.str() + "/out");
    ASSERT_NE(commands.find("ld -T image.ld"), std::string::npos) << commands;
    work.file("build.sh", "set -e\ncd " SOURCE_DIR "\n" + commands);
    std::string command = "bash " + work.str() + "/build.sh >" + work.str() + "/log 2>&1";
    int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << commands << test::read_file(work.path() / "log");
    EXPECT_EQ(test::read_file(work.path() / "log"), "") << "the build warned";
    for (const auto& example : EXAMPLES) {
        std::string image = work.str() + "/out/" + example.built_by_hand;
        expect_hello_run(test::run_image(image, root.str(), {}), image);
    }
}

// An image of a few instructions that calls _exit(status), every other argument
// register 0, and spins should the call return.
std::vector<uint8_t> exit_code(int32_t status) {
    auto v = static_cast<uint32_t>(status);
    return {0x31, 0xf6, 0x31, 0xd2, 0x45, 0x31, 0xd2, 0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9,  // xor esi, edx, r10d, r8d, r9d
            0x48, 0xc7, 0xc7, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),       // mov $status,%rdi
            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24),                  //   (sign-extended)
            0xb8, 11, 0, 0, 0,                                                             // mov $11,%eax: _exit
            0xcd, 0x80,                                                                    // int $0x80
            0xeb, 0xfe};                                                                   // jmp .
}

// docs/images.md: _exit(N) ends hostkernel with N & 0xff, as Linux's exit status.
TEST(ExitStatus, IsTheLowByteOfTheImagesStatus) {
    const struct {
        int32_t status;
        int want;
    } cases[] = {{0, 0},     {1, 1},       {127, 127}, {128, 128},       {200, 200},      {255, 255},
                 {256, 0},   {0x180, 128}, {-1, 255},  {-128, 128},      {INT32_MIN, 0},  {INT32_MAX, 255}};
    test::TempDir work;
    for (const auto& c : cases) {
        std::string image = work.str() + "/exit";
        test::write_code_image(image, exit_code(c.status));
        std::string command = std::string(HOSTKERNEL " --engine ") + test::engine_name() + " --root " + work.str() +
                              " " + image + " </dev/null >/dev/null 2>" + work.str() + "/err";
        int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << c.status;
        EXPECT_EQ(WEXITSTATUS(raw), c.want) << "_exit(" << c.status << ")";
        EXPECT_EQ(test::read_file(work.path() / "err"), "") << c.status;
    }
}

}  // namespace
