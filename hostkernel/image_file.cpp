/*
 * Reads an ELF image whole into memory, then accepts it only when its headers describe one
 * loadable segment that fits both the file and the user address space. The order of the checks
 * matters, as later ones compute with values that earlier ones have bounded. After a refusal image
 * may be partly filled.
 */
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace hk {
namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t USER_SPACE_END = 1ULL << 47;
constexpr off_t IMAGE_MAX = 64 << 20;

bool refuse(std::string& error, const std::string& path, const char* why) {
    error = "image " + path + " cannot be loaded: " + why;
    return false;
}

}  // namespace

bool read_image_file(const std::string& path, ImageFile& image, std::string& error) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = "cannot open image " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The size is tested before the resize, so a file above 64 MiB costs no memory.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > IMAGE_MAX)
        return refuse(error, path, "not a static x86-64 ELF executable");
    image.bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < image.bytes.size()) {
        ssize_t n = read(fd.get(), image.bytes.data() + done, image.bytes.size() - done);
        // A return of 0 means that the file shrank after fstat(); going on would loop forever.
        if (n <= 0) return refuse(error, path, "it cannot be read");
        done += static_cast<size_t>(n);
    }
    const auto& file = image.bytes;
    Elf64_Ehdr& eh = image.header;
    if (file.size() < sizeof eh) return refuse(error, path, "not a static x86-64 ELF executable");
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_machine != EM_X86_64 || eh.e_type != ET_EXEC)
        return refuse(error, path, "not a static x86-64 ELF executable");
    // The subtraction cannot wrap: the file already holds an ELF header (64 bytes), which is
    // larger than a program header (56).
    if (eh.e_phnum != 1 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > file.size() - sizeof(Elf64_Phdr))
        return refuse(error, path, "the program-header table must hold exactly one entry");
    Elf64_Phdr& ph = image.segment;
    std::memcpy(&ph, file.data() + eh.e_phoff, sizeof ph);
    if (ph.p_type != PT_LOAD) return refuse(error, path, "its one program header is not PT_LOAD");
    if (ph.p_flags != (PF_R | PF_X)) return refuse(error, path, "its segment is not read+execute only");
    // Testing p_offset first keeps the subtraction after it from wrapping. Address and offset must
    // agree within a page: 0x401234 goes with offset 0x1234, not with 0x1000.
    if (ph.p_offset > file.size() || ph.p_filesz > file.size() - ph.p_offset || ph.p_memsz < ph.p_filesz ||
        ph.p_vaddr % PAGE != ph.p_offset % PAGE || ph.p_memsz == 0 || ph.p_vaddr + ph.p_memsz < ph.p_vaddr ||
        ph.p_vaddr + ph.p_memsz > USER_SPACE_END)
        return refuse(error, path, "its segment does not fit the file or the address space");
    if (eh.e_entry < ph.p_vaddr || eh.e_entry >= ph.p_vaddr + ph.p_memsz)
        return refuse(error, path, "its entry point lies outside its segment");
    if (access(path.c_str(), X_OK) != 0) return refuse(error, path, "it is not executable");
    return true;
}

}  // namespace hk
