// The images' shape: one read+execute segment that maps the headers, _start
// first at 0x20000000, nothing writable, nothing native.
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector, which the caller's size check catches.
std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns standard output only and drops the exit status. A command that fails may give an empty
// string, so a test that looks for absent text must first find something that has to be there.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

class ImageShape : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageShape, HasOneReadExecuteSegmentMappingTheHeaders) {
    auto bytes = read_file(GetParam());
    ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(eh.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(eh.e_type, ET_EXEC);
    EXPECT_EQ(eh.e_machine, EM_X86_64);
    EXPECT_EQ(eh.e_entry, 0x20000000u);
    ASSERT_EQ(eh.e_phnum, 1);
    Elf64_Phdr ph;
    // The program header's offset comes from the file itself, so the size is checked again before
    // the copy.
    ASSERT_GE(bytes.size(), eh.e_phoff + sizeof ph);
    std::memcpy(&ph, bytes.data() + eh.e_phoff, sizeof ph);
    EXPECT_EQ(ph.p_type, static_cast<uint32_t>(PT_LOAD));
    EXPECT_EQ(ph.p_flags, static_cast<uint32_t>(PF_R | PF_X));
    EXPECT_EQ(ph.p_offset, 0u);
    // The segment starts at file offset 0, one page below the entry point: 0x20000000 - 0x1FFFF000
    // = 0x1000. _start therefore lies at file offset 0x1000, and the size must exceed that for any
    // code to be loaded.
    EXPECT_EQ(ph.p_vaddr, 0x1FFFF000u);
    EXPECT_EQ(ph.p_align, 0x1000u);
    // Equal sizes leave no zero-filled tail in memory, which is what a .bss would need.
    EXPECT_EQ(ph.p_filesz, ph.p_memsz);
    EXPECT_GT(ph.p_filesz, 0x1000u);
}

TEST_P(ImageShape, HasNoWritableDynamicOrRelocationSections) {
    std::string sections = command_output(std::string("readelf -SW ") + GetParam());
    ASSERT_NE(sections.find(".text"), std::string::npos) << sections;
    // The match is by prefix, so .rela also catches .rela.dyn and .got catches .got.plt.
    for (const char* name : {".data", ".bss", ".dynamic", ".interp", ".rela", ".got", ".plt", ".tdata", ".tbss"})
        EXPECT_EQ(sections.find(std::string(" ") + name), std::string::npos) << name << "\n" << sections;
    // No section of the loaded image is writable: the flags column never holds W.
    for (size_t at = sections.find("PROGBITS"); at != std::string::npos; at = sections.find("PROGBITS", at + 1)) {
        std::string line = sections.substr(at, sections.find('\n', at) - at);
        EXPECT_EQ(line.find(" WA"), std::string::npos) << line;
    }
}

TEST_P(ImageShape, StartIsTheFirstByteAndNoNativeSystemCallIsPresent) {
    // Symbols are read from the .elf beside the image, since the image itself is stripped.
    std::string elf = std::string(GetParam()) + ".elf";
    std::string symbols = command_output("nm " + elf);
    EXPECT_NE(symbols.find("0000000020000000 T _start"), std::string::npos) << symbols;
    std::string code = command_output("objdump -d --no-show-raw-insn " + elf);
    // This must hold first: an empty disassembly would pass the two searches below.
    ASSERT_NE(code.find("int    $0x80"), std::string::npos);
    EXPECT_EQ(code.find("syscall"), std::string::npos);
    EXPECT_EQ(code.find("sysenter"), std::string::npos);
}

TEST_P(ImageShape, StrippedImageCarriesNoSymbols) {
    // The redirection is needed because nm reports missing symbols on standard error, which popen
    // does not capture.
    std::string symbols = command_output(std::string("nm ") + GetParam() + " 2>&1");
    EXPECT_NE(symbols.find("no symbols"), std::string::npos) << symbols;
}

// Index 0 is the shell and any other index is named Probe, so a third image needs a name of its
// own here: test names must be distinct.
INSTANTIATE_TEST_SUITE_P(Images, ImageShape, ::testing::Values(SHELL_IMAGE, PROBE_IMAGE),
                         [](const auto& info) { return info.index == 0 ? "Shell" : "Probe"; });

}  // namespace
