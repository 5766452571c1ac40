// What an image's descriptor names: the console, a host file or folder, /dev or
// one of its devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/dir_entry.h"
#include "kernel/root_fs.h"
#include "kernel/read_ahead.h"
#include "unique_fd.h"

namespace hk {

enum class FileKind { ConsoleIn, ConsoleOut, HostFile, HostDir, DevDir, Device };

struct OpenFile {
    FileKind kind = FileKind::HostFile;
    Device device = Device::None;
    UniqueFd fd;
    ReadAhead ahead;  // a host file's; after fd, so that it is gone before fd closes
    bool path_only = false;  // O_PATH: names the node, is neither read nor listed nor sought
    VirtualPath path;
    bool listed = false;  // entries holds the directory's snapshot
    std::vector<DirEntry> entries;
    size_t next_entry = 0;

    // What the descriptor was opened for: the console's two ends one way each,
    // everything that openat opens for reading only.
    bool readable() const { return !path_only && kind != FileKind::ConsoleOut; }
    bool writable() const { return kind == FileKind::ConsoleOut; }
};

}  // namespace hk
