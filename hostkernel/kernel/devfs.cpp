#include "kernel/devfs.h"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/open_file.h"

namespace hk::devfs {
namespace {

struct DeviceEntry {
    const char* name;
    Device device;
    unsigned minor;
};
// Linux's own numbers for these character devices (major 1), in byte order of their names.
constexpr DeviceEntry DEVICES[] = {
    {"null", Device::Null, 3}, {"random", Device::Random, 8}, {"urandom", Device::Urandom, 9}, {"zero", Device::Zero, 5}};
constexpr unsigned DEVICE_MAJOR = 1;
constexpr blksize_t BLOCK_SIZE = 4096;

const DeviceEntry* entry_of(Device d) {
    for (const auto& e : DEVICES)
        if (e.device == d) return &e;
    return nullptr;
}

// The one numbering of the device file system's inodes.
uint64_t inode_of(const DeviceEntry& e) { return FOLDER_INO + 1 + e.minor; }

}  // namespace

Device find(std::string_view name) {
    for (const auto& e : DEVICES)
        if (name == e.name) return e.device;
    return Device::None;
}

void stat_folder(struct stat& out) {
    std::memset(&out, 0, sizeof out);
    out.st_mode = S_IFDIR | 0755;
    out.st_nlink = 2;
    out.st_ino = FOLDER_INO;
    out.st_blksize = BLOCK_SIZE;
}

void stat_device(Device d, struct stat& out) {
    std::memset(&out, 0, sizeof out);
    const DeviceEntry* e = entry_of(d);
    if (!e) return;
    out.st_mode = S_IFCHR | 0666;
    out.st_nlink = 1;
    out.st_ino = inode_of(*e);
    out.st_rdev = makedev(DEVICE_MAJOR, e->minor);
    out.st_blksize = BLOCK_SIZE;
}

void shadow_mount(std::vector<DirEntry>& root_entries) {
    std::erase_if(root_entries, [](const DirEntry& e) { return e.name == MOUNT_NAME; });
    root_entries.push_back({std::string(MOUNT_NAME), FOLDER_INO, DT_DIR});
}

namespace {

// A device reads as Linux's: null ends at once, zero gives zeros, the random
// devices what the run's random source gives.
int64_t read_device(Kernel& k, OpenFile& f, std::span<uint8_t> out) {
    switch (f.device) {
        case Device::Null: return 0;
        case Device::Zero:
            std::fill(out.begin(), out.end(), 0);
            return static_cast<int64_t>(out.size());
        case Device::Random:
        case Device::Urandom: return out.empty() ? 0 : static_cast<int64_t>(k.random.fill(out));
        case Device::None: break;
    }
    return -EIO;
}

// Linux's null, zero and random devices stay at 0.
int64_t seek_device(OpenFile&, int64_t, int32_t) { return 0; }

int stat_device_file(const OpenFile& f, struct stat& out) {
    stat_device(f.device, out);
    return 0;
}

int stat_folder_file(const OpenFile&, struct stat& out) {
    stat_folder(out);
    return 0;
}

// The folder's records: ".", ".." (the root, as stat of /dev/.. gives it) and
// every device.
int list_folder(Kernel& k, OpenFile& dir) {
    struct stat root {};
    if (int rc = k.fs.stat(k.fs.root(), root); rc < 0) return rc;
    dir.entries = {{".", FOLDER_INO, DT_DIR}, {"..", root.st_ino, DT_DIR}};
    for (const auto& e : DEVICES) dir.entries.push_back({e.name, inode_of(e), DT_CHR});
    return 0;
}

Node folder_node(const OpenFile& f) {
    Node base;
    base.kind = NodeKind::DevDir;
    base.path = f.path;
    return base;
}

const FileOps DEVICE_FILE = {read_device, nullptr, seek_device, stat_device_file, nullptr, nullptr};
const FileOps FOLDER_FILE = {nullptr, nullptr, seek_folder, stat_folder_file, list_folder, folder_node};

}  // namespace

void open(Device d, OpenFile& out) {
    out.ops = d == Device::None ? &FOLDER_FILE : &DEVICE_FILE;
    out.device = d;
}

std::optional<int> make_folder(bool in_dev, bool in_root, std::string_view name) {
    if (in_dev) return find(name) != Device::None ? -EEXIST : -EROFS;
    if (is_mount(in_root, name)) return -EEXIST;
    return std::nullopt;
}

}  // namespace hk::devfs
