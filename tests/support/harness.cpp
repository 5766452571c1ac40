/*
 * Sets up what a test runs against and collects what the run did: temporary folders, a minimal ELF
 * image made from raw code bytes, and runs through hk::run. The run helpers all end in the
 * run_image that takes a console source and sink, which points the configuration at that console
 * and at the returned Run's own trace. The overload taking strings wraps them in a source and a
 * sink that live for that one call.
 */
#include "harness.h"

#include <elf.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "observe/injection.h"

namespace test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern itself, so pattern names the new folder only
    // after the call succeeds.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test process.
    fs::remove_all(path_, ec);
}

// Paths stay inside the folder: a leading '/' would otherwise replace it.
static fs::path inside(const fs::path& dir, const std::string& rel) {
    if (rel.empty() || rel[0] == '/') throw std::invalid_argument("not a relative path: " + rel);
    return dir / rel;
}

void TempDir::file(const std::string& rel, const std::string& content) const {
    fs::path p = inside(path_, rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

std::vector<uint8_t> code_image(const std::vector<uint8_t>& code) {
    constexpr uint64_t page = 0x1000;
    constexpr uint64_t headers_address = CODE_IMAGE_ENTRY - page;
    // The file is one page for the headers, zero-filled past them, then the code. Three bytes of
    // code make a file of 0x1003 bytes, mapped from 0x1FFFF000 so that the code lands on
    // 0x20000000.
    std::vector<uint8_t> file(page + code.size());
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_entry = CODE_IMAGE_ENTRY;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    Elf64_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_flags = PF_R | PF_X;
    ph.p_vaddr = ph.p_paddr = headers_address;
    // p_offset stays 0 from the initializer, so the segment covers the file from its first byte,
    // headers included. A loader needs p_offset and p_vaddr to agree modulo the page size, which
    // holds because headers_address is a whole number of pages.
    ph.p_filesz = ph.p_memsz = file.size();
    ph.p_align = page;
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, &ph, sizeof ph);
    std::copy(code.begin(), code.end(), file.begin() + page);
    return file;
}

void write_code_image(const fs::path& path, const std::vector<uint8_t>& code) {
    std::vector<uint8_t> image = code_image(code);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing flushes the image to disk before the mode is set, to 0750, and before a caller can
    // execute it; Linux refuses to execute a file still open for writing.
    out.close();
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void TempDir::dir(const std::string& rel) const { fs::create_directories(inside(path_, rel)); }

void TempDir::link(const std::string& rel, const std::string& target) const {
    fs::path p = inside(path_, rel);
    fs::create_directories(p.parent_path());
    // The target is stored as given, neither checked nor resolved against the folder, so a link
    // may be absolute or dangling.
    fs::create_symlink(target, p);
}

std::vector<hk::TraceRecord> Run::calls(const std::string& name) const {
    std::vector<hk::TraceRecord> out;
    for (const auto& r : trace)
        if (r.name == name) out.push_back(r);
    return out;
}

hk::RunConfig config() {
    hk::RunConfig c;
    c.engine = engine_under_test();
    c.kernel.check_descriptors = true;
    c.timeout_seconds = 30;
    c.report = nullptr;
    return c;
}

hk::InjectionPlan injections(const std::vector<std::string>& rules) {
    hk::Result<hk::InjectionPlan> plan = hk::parse_injection_plan(rules);
    if (!plan) throw std::invalid_argument(plan.error());  // a test's typo
    return std::move(*plan);
}

Run run_image(const std::string& image, const std::string& root, std::vector<std::string> input,
              hk::RunConfig options) {
    hk::ScriptSource source(std::move(input));
    hk::StringSink sink;
    Run run = run_image(image, root, source, sink, std::move(options));
    // The text is taken only once the run is over, when the sink receives nothing more.
    run.output = std::move(sink.text);
    return run;
}

// Run::output stays empty here, as the text goes to the caller's sink. input and output must
// outlive the call, because the configuration holds only their addresses.
Run run_image(const std::string& image, const std::string& root, hk::ConsoleSource& input, hk::ConsoleSink& output,
              hk::RunConfig options) {
    Run run;
    // options is this call's own copy: these five fields replace whatever the caller set in them,
    // and the caller's object is untouched.
    options.image = image;
    options.root = root;
    options.input = &input;
    options.output = &output;
    options.records = &run.trace;
    run.result = hk::run(options);
    return run;
}

Run run_shell(const std::string& root, std::vector<std::string> input, hk::RunConfig options) {
    return run_image(shell_image(), root, std::move(input), std::move(options));
}

std::string shell_image() { return SHELL_IMAGE; }

// VESK_ENGINE=native or emulated; without it, hostkernel's own default.
hk::EngineKind engine_under_test() {
    const char* e = std::getenv("VESK_ENGINE");
    if (!e) return hk::default_engine();
    // Only the exact word emulated selects that engine; every other value that is set, even an
    // empty one, gives Native.
    return std::string(e) == "emulated" ? hk::EngineKind::Emulated : hk::EngineKind::Native;
}

const char* engine_name() { return engine_under_test() == hk::EngineKind::Emulated ? "emulated" : "native"; }
std::string probe_image() { return PROBE_IMAGE; }
std::string hostile_image() { return HOSTILE_IMAGE; }

}  // namespace test
