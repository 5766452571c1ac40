/*
 * Reads a file whole into memory and runs a chain of checks on that copy, giving back either the
 * bytes with their ELF header and one segment, or an error that says what the file is instead.
 * Each check returns an empty Refusal to pass, and refusal() stops at the first that holds a
 * message. The order is also a dependency: the size limit bounds the buffer, the header check
 * makes the copy of the ELF header possible, and the table check guarantees the one entry taken as
 * the segment. The ImageFile is filled along the way, so it is complete only when nothing refused.
 */
#include "engine/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "unique_fd.h"

namespace hk {
namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t USER_SPACE_END = 1ULL << 47;
constexpr off_t IMAGE_MAX = 64 << 20;
constexpr size_t INTERPRETER_NAME_MAX = 256;  // bytes of an interpreter path worth naming
constexpr size_t HEADER_NAMES_MAX = 8;        // program-header types named in a refusal
constexpr const char* ONE_HEADER = "an image has exactly one, a read+execute PT_LOAD";
constexpr const char* ONLY_EXECUTABLES = "an image is a static executable (ET_EXEC)";

using Bytes = std::vector<uint8_t>;
using Headers = std::vector<Elf64_Phdr>;
// Why an image is refused, in words for its user; nothing when a check passes.
using Refusal = std::optional<std::string>;

struct Name {
    uint32_t value;
    const char* name;
};

constexpr Name SEGMENT_TYPES[] = {
    {PT_NULL, "PT_NULL"},       {PT_LOAD, "PT_LOAD"},           {PT_DYNAMIC, "PT_DYNAMIC"},
    {PT_INTERP, "PT_INTERP"},   {PT_NOTE, "PT_NOTE"},           {PT_SHLIB, "PT_SHLIB"},
    {PT_PHDR, "PT_PHDR"},       {PT_TLS, "PT_TLS"},             {PT_GNU_EH_FRAME, "PT_GNU_EH_FRAME"},
    {PT_GNU_STACK, "PT_GNU_STACK"}, {PT_GNU_RELRO, "PT_GNU_RELRO"}, {PT_GNU_PROPERTY, "PT_GNU_PROPERTY"},
};

constexpr Name MACHINES[] = {
    {EM_386, "i386"},       {EM_MIPS, "MIPS"},       {EM_PPC64, "PowerPC64"}, {EM_S390, "S/390"},
    {EM_ARM, "ARM"},        {EM_SPARCV9, "SPARC v9"}, {EM_IA_64, "IA-64"},     {EM_AARCH64, "AArch64"},
    {EM_RISCV, "RISC-V"},   {EM_LOONGARCH, "LoongArch"},
};

// The ELF types that are not executables, and what they are instead.
constexpr Name OTHER_TYPES[] = {
    {ET_DYN, "it is a position-independent executable or a shared object (ELF type ET_DYN)"},
    {ET_REL, "it is an object file, not yet linked (ELF type ET_REL)"},
    {ET_CORE, "it is a core dump (ELF type ET_CORE)"},
};

// A value that is not in the table gives nullptr, and the callers then fall back to showing the
// number.
const char* name_of(std::span<const Name> names, uint32_t value) {
    auto it = std::find_if(names.begin(), names.end(), [value](const Name& n) { return n.value == value; });
    return it == names.end() ? nullptr : it->name;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

std::string segment_type(uint32_t type) {
    const char* name = name_of(SEGMENT_TYPES, type);
    return name ? name : hex(type);
}

Refusal check_file_kind(const struct stat& st) {
    // Opening a directory read-only succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    // Checked before read_whole sizes its buffer from st_size, so this also bounds the allocation.
    // A file of exactly 64 MiB passes.
    if (st.st_size > IMAGE_MAX)
        return "it is " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(IMAGE_MAX >> 20) +
               " MiB an image may have";
    return {};
}

// Reads exactly the size that fstat reported, looping because read may return less than asked.
// Bytes appended to the file since then are not read; a size of 0 reads nothing and leaves the
// empty file to check_elf_header.
Refusal read_whole(int fd, size_t size, Bytes& bytes) {
    bytes.resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, bytes.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("it cannot be read: ") + std::strerror(errno);
        // End of file before size bytes: without this return, done would stop advancing and the
        // loop would not end.
        if (n == 0) return "it cannot be read: it grew shorter while being read";
        done += static_cast<size_t>(n);
    }
    return {};
}

// The identification and header of a 64-bit little-endian x86-64 ELF file.
Refusal check_elf_header(const Bytes& file) {
    if (file.empty()) return "it is empty, not an ELF file";
    if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return "it is not an ELF file (it does not begin with the ELF magic number)";
    std::string size = std::to_string(file.size());
    if (file.size() < EI_NIDENT) return "it is an ELF file cut short: " + size + " bytes";
    // The class is judged before the full header size, as a 32-bit header is shorter (52 bytes
    // against 64): a tiny 32-bit file is told its class, not that it was cut short.
    if (file[EI_CLASS] == ELFCLASS32) return "it is a 32-bit ELF file; an image is a 64-bit x86-64 executable";
    if (file[EI_CLASS] != ELFCLASS64) return "its ELF class is " + std::to_string(file[EI_CLASS]) + ", not 64-bit";
    if (file[EI_DATA] != ELFDATA2LSB) return "its ELF data encoding is not little-endian, as x86-64 is";
    if (file.size() < sizeof(Elf64_Ehdr)) return "it is an ELF file cut short: " + size + " bytes, less than its header";
    Elf64_Half machine = 0;
    std::memcpy(&machine, file.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    if (machine == EM_X86_64) return {};
    const char* name = name_of(MACHINES, machine);
    // For an AArch64 file this reads "it is built for machine 183 (AArch64), not for x86-64 (62)";
    // a machine not in the table shows its number alone.
    return "it is built for machine " + std::to_string(machine) + (name ? std::string(" (") + name + ")" : "") +
           ", not for x86-64 (" + std::to_string(EM_X86_64) + ")";
}

// The program-header table, when its entries have the size of this ELF class and
// it lies wholly inside the file; nothing otherwise.
std::optional<Headers> program_headers(const Bytes& file, const Elf64_Ehdr& eh) {
    // No entries is a valid, empty table whatever e_phentsize says; check_header_table has its own
    // message for it.
    if (eh.e_phnum == 0) return Headers{};
    if (eh.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;
    uint64_t table_size = uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
    // Written as a subtraction because e_phoff + table_size could wrap around for a huge e_phoff.
    // With a file of 100 bytes and e_phoff 64, 36 bytes remain, so one entry of 56 does not fit.
    if (eh.e_phoff > file.size() || table_size > file.size() - eh.e_phoff) return std::nullopt;
    Headers headers(eh.e_phnum);
    std::memcpy(headers.data(), file.data() + eh.e_phoff, table_size);
    return headers;
}

// The path a PT_INTERP header points at: up to its NUL and a bounded length, with
// anything unprintable shown as '?'.
std::string interpreter_path(const Bytes& file, const Elf64_Phdr& ph) {
    // Also keeps the subtraction on the next line from wrapping below zero. The caller words an
    // empty path as an unnamed interpreter.
    if (ph.p_offset >= file.size()) return {};
    uint64_t available = std::min<uint64_t>(ph.p_filesz, file.size() - ph.p_offset);
    size_t length = static_cast<size_t>(std::min<uint64_t>(available, INTERPRETER_NAME_MAX));
    std::string path;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = file[ph.p_offset + i];
        if (c == 0) return path;
        path += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    // The dots appear only when the length limit cut the path: with p_filesz 300 and no NUL in the
    // first 256 bytes, 256 characters and "..." come back.
    return length < available ? path + "..." : path;
}

// A dynamically linked program: of all reasons, the one that tells most.
Refusal check_interpreter(const Bytes& file, const Headers& headers) {
    auto interp = std::find_if(headers.begin(), headers.end(), [](const Elf64_Phdr& ph) { return ph.p_type == PT_INTERP; });
    if (interp == headers.end()) return {};
    std::string path = interpreter_path(file, *interp);
    std::string needs = path.empty() ? "it names an interpreter" : "it needs the interpreter " + path;
    return "it is dynamically linked: " + needs + ", and only static images run";
}

// Runs after check_interpreter, so a position-independent program whose interpreter was found has
// already been refused as dynamically linked.
Refusal check_type(const Elf64_Ehdr& eh) {
    if (eh.e_type == ET_EXEC) return {};
    const char* what = name_of(OTHER_TYPES, eh.e_type);
    return (what ? std::string(what) : "its ELF type is " + std::to_string(eh.e_type)) + "; " + ONLY_EXECUTABLES;
}

Refusal check_header_table(const Elf64_Ehdr& eh, const std::optional<Headers>& headers) {
    // A missing table has two causes in program_headers; testing the entry size again tells them
    // apart, and what remains is a table outside the file.
    if (!headers && eh.e_phentsize != sizeof(Elf64_Phdr))
        return "its program headers are " + std::to_string(eh.e_phentsize) + " bytes each, not " +
               std::to_string(sizeof(Elf64_Phdr));
    if (!headers)
        return "its program-header table (" + std::to_string(eh.e_phnum) + (eh.e_phnum == 1 ? " entry" : " entries") +
               " at offset " + std::to_string(eh.e_phoff) + ") runs past the end of the file";
    if (headers->size() == 1) return {};
    if (headers->empty()) return std::string("it has no program header; ") + ONE_HEADER;
    std::string types;
    for (size_t i = 0; i < headers->size() && i < HEADER_NAMES_MAX; i++)
        types += (i ? ", " : "") + segment_type((*headers)[i].p_type);
    if (headers->size() > HEADER_NAMES_MAX) types += ", ...";
    return "it has " + std::to_string(headers->size()) + " program headers (" + types + "); " + ONE_HEADER;
}

Refusal check_segment(const Bytes& file, const Elf64_Ehdr& eh, const Elf64_Phdr& ph) {
    if (ph.p_type != PT_LOAD) return "its one program header is " + segment_type(ph.p_type) + ", not PT_LOAD";
    // An exact comparison: a writable segment is refused, and so is one with any further flag bit
    // set.
    if (ph.p_flags != (PF_R | PF_X)) return "its segment is not read+execute only";
    // The order matters: p_offset is compared first so that file.size() - p_offset cannot wrap,
    // and the sum's wrap test comes before its comparison with USER_SPACE_END. Address and offset
    // must agree within a page, as mapping a file by pages requires: p_vaddr 0x401000 goes with
    // p_offset 0x1000 but not with 0x1040. p_memsz may exceed p_filesz, but not the reverse.
    if (ph.p_offset > file.size() || ph.p_filesz > file.size() - ph.p_offset || ph.p_memsz < ph.p_filesz ||
        ph.p_vaddr % PAGE != ph.p_offset % PAGE || ph.p_memsz == 0 || ph.p_vaddr + ph.p_memsz < ph.p_vaddr ||
        ph.p_vaddr + ph.p_memsz > USER_SPACE_END)
        return "its segment does not fit the file or the address space";
    // The end is exclusive, and check above has shown that the sum does not wrap. For p_vaddr
    // 0x401000 and p_memsz 0x200, entry 0x4011ff passes and 0x401200 is refused.
    if (eh.e_entry < ph.p_vaddr || eh.e_entry >= ph.p_vaddr + ph.p_memsz)
        return "its entry point lies outside its segment";
    return {};
}

// Reads and checks the image open at fd, in the order that gives the most telling reason first.
Refusal refusal(const std::string& path, int fd, ImageFile& image) {
    struct stat st {};
    // Asked of the open descriptor, not the path, so kind and size belong to the very file that is
    // read next.
    if (fstat(fd, &st) != 0) return std::string("it cannot be examined: ") + std::strerror(errno);
    if (Refusal why = check_file_kind(st)) return why;
    if (Refusal why = read_whole(fd, static_cast<size_t>(st.st_size), image.bytes)) return why;
    const Bytes& file = image.bytes;
    if (Refusal why = check_elf_header(file)) return why;
    std::memcpy(&image.header, file.data(), sizeof image.header);
    std::optional<Headers> headers = program_headers(file, image.header);
    // Without a usable table the interpreter cannot be looked for; check_header_table reports the
    // table itself, after the ELF type has been judged.
    if (headers)
        if (Refusal why = check_interpreter(file, *headers)) return why;
    if (Refusal why = check_type(image.header)) return why;
    if (Refusal why = check_header_table(image.header, headers)) return why;
    // front() needs a table that exists and is not empty; check_header_table passes only with
    // exactly one entry.
    image.segment = headers->front();
    if (Refusal why = check_segment(file, image.header, image.segment)) return why;
    // Comes last, so a text file without execute permission is told that it is not an ELF file.
    if (access(path.c_str(), X_OK) != 0) return "it is not executable";
    return {};
}

}  // namespace

Result<ImageFile> read_image_file(const std::string& path) {
    // O_NONBLOCK: a FIFO given as the image is refused instead of waited on.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return Error{"cannot open image " + path + ": " + std::strerror(errno)};
    ImageFile image;
    if (Refusal why = refusal(path, fd.get(), image)) return Error{"image " + path + " cannot be loaded: " + *why};
    // "/a/b/init" gives "init". Without a slash find_last_of returns npos, and npos + 1 wraps to
    // 0, which keeps the whole path.
    image.name = path.substr(path.find_last_of('/') + 1);
    return image;
}

}  // namespace hk
