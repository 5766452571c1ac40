// Host files and folders below the root, opened for reading: a file is read ahead
// of the image's reads (kernel/read_ahead.h), a folder listed from a snapshot.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/open_file.h"

namespace hk {
namespace {

int64_t read_host_file(Kernel&, OpenFile& f, std::span<uint8_t> buf) {
    return buf.empty() ? 0 : read_ahead(f.fd.get(), f.ahead, buf);
}

int64_t seek_host_file(OpenFile& f, int64_t offset, int32_t whence) {
    if (int rc = settle_position(f.fd.get(), f.ahead); rc < 0) return rc;
    off_t r = ::lseek(f.fd.get(), offset, whence);
    return r < 0 ? -errno : r;
}

int stat_host(const OpenFile& f, struct stat& st) {
    std::memset(&st, 0, sizeof st);
    return fstat(f.fd.get(), &st) == 0 ? 0 : -errno;
}

int host_entries(int fd, std::vector<DirEntry>& out) {
    alignas(8) char buf[32768];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) return -errno;
        if (n == 0) return 0;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            out.push_back(DirEntry{d->d_name, d->d_ino, d->d_type});
            off += d->d_reclen;
        }
    }
}

// The root's records: its "dev" is /dev, and its ".." the root itself, as at
// Linux's root (the host's ".." would be the root folder's host parent).
void amend_root_entries(std::vector<DirEntry>& entries) {
    devfs::shadow_mount(entries);
    auto self = std::find_if(entries.begin(), entries.end(), [](const DirEntry& e) { return e.name == "."; });
    for (auto& e : entries)
        if (e.name == ".." && self != entries.end()) e.ino = self->ino;
}

int list_host_folder(Kernel&, OpenFile& dir) {
    if (lseek(dir.fd.get(), 0, SEEK_SET) < 0) return -errno;
    if (int rc = host_entries(dir.fd.get(), dir.entries); rc < 0) return rc;
    if (dir.path.empty()) amend_root_entries(dir.entries);
    return 0;
}

// The open folder itself, where the host has it now.
Node host_folder_node(const OpenFile& f) {
    Node base;
    base.kind = NodeKind::HostDir;
    base.is_root = f.path.empty();
    base.borrowed = f.fd.get();
    base.path = f.path;
    return base;
}

const FileOps HOST_FILE = {read_host_file, nullptr, seek_host_file, stat_host, nullptr, nullptr};
const FileOps HOST_FOLDER = {nullptr, nullptr, seek_folder, stat_host, list_host_folder, host_folder_node};

bool is_device(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode); }

bool same_node(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace

// The root is no device file system: a device node in it answers EACCES, as on a
// mount without devices, and is never opened. The walk's O_PATH descriptor pins
// the inode that is examined.
int open_host_file(const Node& node, OpenFile& out) {
    struct stat found {};
    if (fstat(node.fd(), &found) != 0) return -errno;
    if (is_device(found)) return -EACCES;
    // Reopens exactly the inode that the walk found; O_NONBLOCK keeps a FIFO from blocking here.
    std::string self = "/proc/self/fd/" + std::to_string(node.fd());
    UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return -errno;
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) return -errno;
    if (!same_node(found, opened)) return -EACCES;
    fcntl(fd.get(), F_SETFL, 0);
    out.ops = &HOST_FILE;
    out.fd = std::move(fd);
    return 0;
}

int open_host_folder(const Node& node, OpenFile& out) {
    int fd = openat(node.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    out.ops = &HOST_FOLDER;
    out.fd.reset(fd);
    return 0;
}

// It never opens the host node itself, so a device node or a symbolic link that
// was not followed can be named too.
int open_host_path_only(const Node& node, OpenFile& out) {
    int fd = fcntl(node.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -errno;
    out.ops = node.kind == NodeKind::HostDir ? &HOST_FOLDER : &HOST_FILE;
    out.fd.reset(fd);
    return 0;
}

}  // namespace hk
