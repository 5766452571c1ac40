// What an image's descriptor names: the console, a host file or folder, /dev or
// one of its devices. Each kind has its own operations, chosen once when the
// descriptor is opened; the services call them and never ask the kind.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/dir_entry.h"
#include "kernel/read_ahead.h"
#include "kernel/root_fs.h"
#include "unique_fd.h"

namespace hk {

class Kernel;
struct OpenFile;

// What a kind of open file does; null where that kind cannot do it. Each answers
// as Linux does: a value, or a negated errno.
struct FileOps {
    // Reads at the descriptor's position into out, which may be empty: every kind
    // opened for reading but a folder, which read answers EISDIR.
    int64_t (*read)(Kernel& k, OpenFile& f, std::span<uint8_t> out);
    // Writes bytes: the console's output alone.
    int64_t (*write)(Kernel& k, OpenFile& f, std::span<const uint8_t> bytes);
    // Moves the position; whence is one Linux knows (SEEK_SET to SEEK_HOLE).
    int64_t (*seek)(OpenFile& f, int64_t offset, int32_t whence);
    // Fills a Linux x86-64 stat record.
    int (*stat)(const OpenFile& f, struct stat& out);
    // Folders alone: fills f.entries with the folder's records, in any order.
    int (*list)(Kernel& k, OpenFile& f);
    // Folders alone: the folder as the node that a relative path starts at.
    Node (*walk_from)(const OpenFile& f);
};

struct OpenFile {
    const FileOps* ops = nullptr;
    Device device = Device::None;
    UniqueFd fd;
    ReadAhead ahead;  // a host file's; after fd, so that it is gone before fd closes
    bool path_only = false;  // O_PATH: names the node, is neither read nor listed nor sought
    VirtualPath path;
    bool listed = false;  // entries holds the directory's snapshot
    std::vector<DirEntry> entries;
    size_t next_entry = 0;

    // What the descriptor was opened for: the console's two ends one way each,
    // everything that openat opens for reading only (a folder for listing).
    bool readable() const { return !path_only && (ops->read || ops->list); }
    bool writable() const { return ops->write; }
    bool is_folder() const { return ops->list; }
};

// The console's two ends (kernel/console_files.cpp).
extern const FileOps CONSOLE_INPUT;
extern const FileOps CONSOLE_OUTPUT;

// Host nodes (kernel/host_files.cpp): a file that is not a folder opened for
// reading, a folder opened for listing, and an O_PATH descriptor of either.
int open_host_file(const Node& node, OpenFile& out);
int open_host_folder(const Node& node, OpenFile& out);
int open_host_path_only(const Node& node, OpenFile& out);

// Every kind of folder (kernel/open_file.cpp): the position is the number of
// records listed, and it seeks as a folder of Linux's tmpfs does.
int64_t seek_folder(OpenFile& dir, int64_t offset, int32_t whence);

}  // namespace hk
