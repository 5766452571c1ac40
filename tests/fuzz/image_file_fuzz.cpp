// The image loader on any file: an image it takes lies whole inside the file, its one
// segment read+execute and its entry inside it, as the engines rely on; a file it
// refuses gets one line of printable ASCII that says why.
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/image_file.h"

namespace {

// The file the loader reads: one in memory, written again for each input.
struct MemoryFile {
    int fd = memfd_create("image", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

bool fits(const hk::ImageFile& image, const uint8_t* data, size_t size) {
    const Elf64_Phdr& s = image.segment;
    return image.bytes.size() == size && std::memcmp(image.bytes.data(), data, size) == 0 &&
           std::memcmp(&image.header, data, sizeof image.header) == 0 && s.p_type == PT_LOAD &&
           s.p_flags == (PF_R | PF_X) && s.p_offset <= size && s.p_filesz <= size - s.p_offset &&
           s.p_filesz <= s.p_memsz && image.header.e_entry >= s.p_vaddr &&
           image.header.e_entry - s.p_vaddr < s.p_memsz && s.p_vaddr + s.p_memsz >= s.p_vaddr &&
           s.p_vaddr + s.p_memsz <= 1ULL << 47;
}

bool one_printable_line(const std::string& text) {
    for (char c : text)
        if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) >= 0x7f) return false;
    return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile file;
    if (ftruncate(file.fd, 0) != 0 || pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    hk::Result<hk::ImageFile> image = hk::read_image_file(file.path);
    if (image ? !fits(*image, data, size) : !one_printable_line(image.error())) std::abort();
    return 0;
}
