// Reading and checking an image before it runs: a static x86-64 ELF executable
// with exactly one program header, a read+execute PT_LOAD. Both engines refuse
// anything else with the same one-line message, which says what the file is
// instead (a directory, a dynamically linked program, an object file, ...). The
// engines run the bytes that were checked, never the file read again.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace hk {

struct ImageFile {
    std::string name;  // the file's name without its folders: the image's argv[0]
    std::vector<uint8_t> bytes;
    Elf64_Ehdr header{};
    Elf64_Phdr segment{};
};

// The image at path, read and checked; the message says why it cannot be run.
Result<ImageFile> read_image_file(const std::string& path);

}  // namespace hk
