// The services of files, folders and devices: open, read, write, seek, examine,
// list, close; the working directory; creating folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/kernel.h"

namespace hk {
namespace {

constexpr size_t TRANSFER_MAX = 1 << 20;  // larger transfers are short, as Linux allows
constexpr size_t DIRENT_HEAD = offsetof(struct dirent64, d_name);
constexpr int32_t AT_FDCWD_VALUE = -100;
constexpr int32_t OPEN_ACCESS_MASK = 3;
constexpr int32_t OPEN_WRITE_FLAGS = O_CREAT | O_TRUNC | O_APPEND | O_EXCL;
constexpr int32_t STAT_FLAGS_KNOWN = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT;
constexpr uint64_t PSEUDO_INO_DEV = 1;

static_assert(sizeof(struct stat) == 144, "the image's stat record is Linux x86-64's");

size_t dirent_length(size_t name_length) { return (DIRENT_HEAD + name_length + 1 + 7) & ~size_t{7}; }

void append_dirent(std::vector<uint8_t>& out, const DirEntry& e, uint64_t offset) {
    size_t len = dirent_length(e.name.size());
    size_t at = out.size();
    out.resize(at + len, 0);
    uint16_t reclen = static_cast<uint16_t>(len);
    std::memcpy(&out[at], &e.ino, 8);
    std::memcpy(&out[at + 8], &offset, 8);
    std::memcpy(&out[at + 16], &reclen, 2);
    out[at + 18] = e.type;
    std::memcpy(&out[at + DIRENT_HEAD], e.name.data(), e.name.size());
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

}  // namespace

int Kernel::base_for(int32_t dirfd, const std::string& path, VirtualPath& base) {
    if (!path.empty() && path[0] == '/') return 0;
    if (dirfd == AT_FDCWD_VALUE) {
        base = cwd_;
        return 0;
    }
    OpenFile* f = file(dirfd);
    if (!f) return -EBADF;
    if (f->kind != FileKind::HostDir && f->kind != FileKind::DevDir) return -ENOTDIR;
    base = f->path;
    return 0;
}

int Kernel::open_node(Node& node, std::unique_ptr<OpenFile>& out) {
    out = std::make_unique<OpenFile>();
    out->path = node.path;
    switch (node.kind) {
        case NodeKind::DevDir:
            out->kind = FileKind::DevDir;
            return 0;
        case NodeKind::Device:
            out->kind = FileKind::Device;
            out->device = node.device;
            return 0;
        case NodeKind::HostDir: {
            int fd = openat(node.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return -errno;
            out->kind = FileKind::HostDir;
            out->fd.reset(fd);
            return 0;
        }
        case NodeKind::HostOther: {
            // Reopens exactly the inode that the walk found; O_NONBLOCK keeps a FIFO from blocking here.
            std::string self = "/proc/self/fd/" + std::to_string(node.fd());
            int fd = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) return -errno;
            fcntl(fd, F_SETFL, 0);
            out->kind = FileKind::HostFile;
            out->fd.reset(fd);
            return 0;
        }
    }
    return -EINVAL;
}

int64_t Kernel::read_device(Device device, std::span<uint8_t> out) {
    switch (device) {
        case Device::Null: return 0;
        case Device::Zero:
            std::fill(out.begin(), out.end(), 0);
            return static_cast<int64_t>(out.size());
        case Device::Random:
        case Device::Urandom: return static_cast<int64_t>(random_.fill(out));
        case Device::None: break;
    }
    return -EIO;
}

int64_t Kernel::sys_read(Call& c) {
    OpenFile* f = file(c.int_arg(0));
    if (!f || f->kind == FileKind::ConsoleOut) return -EBADF;
    size_t count = std::min<uint64_t>(c.args[2], TRANSFER_MAX);
    if (count == 0) return 0;
    scratch_.resize(count);
    std::span<uint8_t> buf(scratch_.data(), count);
    int64_t n = 0;
    switch (f->kind) {
        case FileKind::ConsoleIn:
            // What the image wrote before it asks for input must be on the console first.
            if (!console_.flush()) {
                end_run(Outcome::HangUp);
                return -EIO;
            }
            n = console_.read(buf);
            if (n == ConsoleSource::kStopped) return -EINTR;
            break;
        case FileKind::HostFile:
            n = ::read(f->fd.get(), buf.data(), count);
            if (n < 0) n = -errno;
            break;
        case FileKind::HostDir:
        case FileKind::DevDir: return -EISDIR;
        case FileKind::Device: n = read_device(f->device, buf); break;
        case FileKind::ConsoleOut: return -EBADF;
    }
    if (n <= 0) return n;
    auto moved = std::span<const uint8_t>(buf.data(), static_cast<size_t>(n));
    if (int rc = write_memory(c.args[1], moved); rc < 0) return rc;
    c.data.emplace(reinterpret_cast<const char*>(moved.data()), moved.size());
    return n;
}

int64_t Kernel::sys_write(Call& c) {
    OpenFile* f = file(c.int_arg(0));
    if (!f) return -EBADF;
    size_t count = std::min<uint64_t>(c.args[2], TRANSFER_MAX);
    scratch_.resize(count);
    std::span<uint8_t> buf(scratch_.data(), count);
    if (int rc = read_memory(c.args[1], buf); rc < 0) return rc;
    switch (f->kind) {
        case FileKind::ConsoleOut:
            c.data.emplace(reinterpret_cast<const char*>(buf.data()), buf.size());
            if (!console_.write(buf)) end_run(Outcome::HangUp);
            return static_cast<int64_t>(count);
        case FileKind::Device: return static_cast<int64_t>(count);
        case FileKind::HostDir:
        case FileKind::DevDir: return -EISDIR;
        default: return -EBADF;  // files are opened for reading only
    }
}

int64_t Kernel::sys_openat(Call& c) {
    if (!c.path) return -EFAULT;
    int32_t flags = c.int_arg(2);
    if ((flags & OPEN_ACCESS_MASK) != O_RDONLY || (flags & OPEN_WRITE_FLAGS))
        return options_.read_only ? -EROFS : -EACCES;
    VirtualPath base;
    if (int rc = base_for(c.int_arg(0), *c.path, base); rc < 0) return rc;
    Lookup found = fs_.resolve(*c.path, base, !(flags & O_NOFOLLOW));
    if (found.error < 0) return found.error;
    if (found.is_link) return -ELOOP;
    if ((flags & O_DIRECTORY) && !found.node.is_dir()) return -ENOTDIR;
    std::unique_ptr<OpenFile> f;
    if (int rc = open_node(found.node, f); rc < 0) return rc;
    return install(std::move(f));
}

int64_t Kernel::sys_close(Call& c) {
    int32_t fd = c.int_arg(0);
    if (!file(fd)) return -EBADF;
    files_[static_cast<size_t>(fd)].reset();
    stats_.closed++;
    return 0;
}

int64_t Kernel::sys_lseek(Call& c) {
    OpenFile* f = file(c.int_arg(0));
    if (!f) return -EBADF;
    int64_t offset = static_cast<int64_t>(c.args[1]);
    int32_t whence = c.int_arg(2);
    if (whence < SEEK_SET || whence > SEEK_END) return -EINVAL;
    switch (f->kind) {
        case FileKind::ConsoleIn:
        case FileKind::ConsoleOut: return -ESPIPE;
        case FileKind::Device: return 0;
        case FileKind::HostFile: {
            off_t r = ::lseek(f->fd.get(), offset, whence);
            return r < 0 ? -errno : r;
        }
        case FileKind::HostDir:
        case FileKind::DevDir:
            if (whence != SEEK_SET || offset < 0) return -EINVAL;
            f->next_entry = static_cast<size_t>(offset);
            if (offset == 0) f->listed = false;  // rewinding takes a fresh snapshot
            return offset;
    }
    return -EINVAL;
}

int Kernel::stat_open_file(OpenFile& f, struct stat& st) {
    std::memset(&st, 0, sizeof st);
    switch (f.kind) {
        case FileKind::ConsoleIn:
        case FileKind::ConsoleOut:
            st.st_mode = S_IFCHR | 0620;
            st.st_rdev = makedev(5, 1);
            return 0;
        case FileKind::HostFile:
        case FileKind::HostDir: return fstat(f.fd.get(), &st) == 0 ? 0 : -errno;
        case FileKind::DevDir:
        case FileKind::Device: {
            Node n;
            n.kind = f.kind == FileKind::DevDir ? NodeKind::DevDir : NodeKind::Device;
            n.device = f.device;
            return fs_.stat(n, st);
        }
    }
    return -EINVAL;
}

int64_t Kernel::sys_newfstatat(Call& c) {
    if (!c.path) return -EFAULT;
    int32_t flags = c.int_arg(3);
    if (flags & ~STAT_FLAGS_KNOWN) return -EINVAL;
    struct stat st {};
    if (c.path->empty() && (flags & AT_EMPTY_PATH)) {
        int32_t dirfd = c.int_arg(0);
        if (dirfd == AT_FDCWD_VALUE) {
            Lookup here = fs_.resolve(".", cwd_, true);
            if (here.error < 0) return here.error;
            if (int rc = fs_.stat(here.node, st); rc < 0) return rc;
        } else {
            OpenFile* f = file(dirfd);
            if (!f) return -EBADF;
            if (int rc = stat_open_file(*f, st); rc < 0) return rc;
        }
    } else {
        VirtualPath base;
        if (int rc = base_for(c.int_arg(0), *c.path, base); rc < 0) return rc;
        Lookup found = fs_.resolve(*c.path, base, !(flags & AT_SYMLINK_NOFOLLOW), false);
        if (found.error < 0) return found.error;
        if (int rc = fs_.stat(found.node, st); rc < 0) return rc;
    }
    return write_memory(c.args[2], std::span(reinterpret_cast<const uint8_t*>(&st), sizeof st));
}

// Snapshot of a directory in byte order of the names, so that listings do not
// depend on the host's order. The root's own "dev", if any, is shadowed by /dev.
int Kernel::list_directory(OpenFile& dir) {
    dir.entries.clear();
    if (dir.kind == FileKind::DevDir) {
        dir.entries = {{".", PSEUDO_INO_DEV, DT_DIR}, {"..", 2, DT_DIR}};
        for (Device d : {Device::Null, Device::Random, Device::Urandom, Device::Zero})
            dir.entries.push_back({device_name(d), PSEUDO_INO_DEV + 10 + static_cast<uint64_t>(d), DT_CHR});
    } else {
        if (lseek(dir.fd.get(), 0, SEEK_SET) < 0) return -errno;
        if (int rc = host_entries(dir.fd.get(), dir.entries); rc < 0) return rc;
        if (dir.path.empty()) {
            std::erase_if(dir.entries, [](const DirEntry& e) { return e.name == "dev"; });
            dir.entries.push_back({"dev", PSEUDO_INO_DEV, DT_DIR});
        }
    }
    std::sort(dir.entries.begin(), dir.entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    dir.listed = true;
    return 0;
}

int64_t Kernel::sys_getdents64(Call& c) {
    OpenFile* f = file(c.int_arg(0));
    if (!f) return -EBADF;
    if (f->kind != FileKind::HostDir && f->kind != FileKind::DevDir) return -ENOTDIR;
    if (!f->listed) {
        if (int rc = list_directory(*f); rc < 0) return rc;
    }
    uint64_t count = c.args[2];
    std::vector<uint8_t> out;
    while (f->next_entry < f->entries.size()) {
        const DirEntry& e = f->entries[f->next_entry];
        if (out.size() + dirent_length(e.name.size()) > count) break;
        append_dirent(out, e, f->next_entry + 1);
        f->next_entry++;
    }
    if (out.empty() && f->next_entry < f->entries.size()) return -EINVAL;  // buffer too small for one record
    if (int rc = write_memory(c.args[1], out); rc < 0) return rc;
    return static_cast<int64_t>(out.size());
}

int64_t Kernel::sys_chdir(Call& c) {
    if (!c.path) return -EFAULT;
    Lookup found = fs_.resolve(*c.path, cwd_, true);
    if (found.error < 0) return found.error;
    if (!found.node.is_dir()) return -ENOTDIR;
    if (found.node.kind == NodeKind::HostDir &&
        syscall(SYS_faccessat2, found.node.fd(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
        return -errno;
    cwd_ = found.node.path;
    return 0;
}

int64_t Kernel::sys_getcwd(Call& c) {
    std::string path = to_string(cwd_);
    uint64_t size = c.args[1];
    if (path.size() + 1 > size) return -ERANGE;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1);
    if (int rc = write_memory(c.args[0], bytes); rc < 0) return rc;
    return static_cast<int64_t>(bytes.size());
}

int64_t Kernel::sys_mkdirat(Call& c) {
    if (!c.path) return -EFAULT;
    VirtualPath base;
    if (int rc = base_for(c.int_arg(0), *c.path, base); rc < 0) return rc;
    ParentLookup where = fs_.resolve_parent(*c.path, base);
    if (where.error < 0) return where.error;
    if (where.parent.kind == NodeKind::DevDir) {
        Lookup existing = fs_.resolve(where.name, where.parent.path, false);
        return existing.error == 0 ? -EEXIST : -EROFS;
    }
    if (where.parent.path.empty() && where.name == "dev") return -EEXIST;
    if (options_.read_only) {
        struct stat st {};
        return fstatat(where.parent.fd(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? -EEXIST : -EROFS;
    }
    mode_t mode = static_cast<mode_t>(c.int_arg(2)) & 07777;
    return mkdirat(where.parent.fd(), where.name.c_str(), mode) == 0 ? 0 : -errno;
}

}  // namespace hk
