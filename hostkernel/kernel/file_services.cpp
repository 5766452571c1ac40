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
#include <string_view>

#include "kernel/kernel.h"
#include "kernel/services.h"

namespace hk {
namespace {

constexpr size_t TRANSFER_MAX = 1 << 20;  // larger transfers are short, as Linux allows
constexpr size_t DIRENT_HEAD = offsetof(struct dirent64, d_name);
constexpr size_t DIRENT_RECLEN = offsetof(struct dirent64, d_reclen);
constexpr int32_t AT_FDCWD_VALUE = -100;
constexpr int32_t OPEN_ACCESS_MASK = 3;
// The flags that Linux keeps of an O_PATH open; it ignores every other one.
constexpr int32_t PATH_ONLY_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Linux keeps getdents64's count in an int: a larger one has room for no record.
constexpr uint64_t LISTING_COUNT_MAX = INT32_MAX;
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
    std::memcpy(&out[at + DIRENT_RECLEN], &reclen, sizeof reclen);
    out[at + 18] = e.type;
    std::memcpy(&out[at + DIRENT_HEAD], e.name.data(), e.name.size());
}

// The records of one getdents64 answer.
struct Batch {
    std::vector<uint8_t> bytes;
    size_t records = 0;
    bool amended = false;  // a fault rule changed one
};

// The folder's next records that fit in limit bytes, with the call's record=K
// change; the folder's position is the caller's to move.
Batch next_records(const OpenFile& dir, uint64_t limit, const Call& c) {
    Batch b;
    for (size_t i = dir.next_entry; i < dir.entries.size(); i++) {
        const DirEntry& e = dir.entries[i];
        if (b.bytes.size() + dirent_length(e.name.size()) > limit) break;
        size_t at = b.bytes.size();
        append_dirent(b.bytes, e, i + 1);
        b.records++;
        if (c.changes.amend_listing_record(b.records, std::span(b.bytes).subspan(at))) b.amended = true;
    }
    return b;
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

bool is_folder(const OpenFile& f) { return f.kind == FileKind::HostDir || f.kind == FileKind::DevDir; }

// The folder that a relative path starts at: the working folder, or dirfd's.
int base_for(Kernel& k, int32_t dirfd, const std::string& path, Node& base) {
    if (!path.empty() && path[0] == '/') return 0;
    if (dirfd == AT_FDCWD_VALUE) {
        base = lend(k.cwd);
        return 0;
    }
    OpenFile* f = k.file(dirfd);
    if (!f) return -EBADF;
    if (!is_folder(*f)) return -ENOTDIR;
    base.kind = f->kind == FileKind::DevDir ? NodeKind::DevDir : NodeKind::HostDir;
    base.is_root = f->kind == FileKind::HostDir && f->path.empty();
    base.borrowed = f->fd.get();  // the open folder itself, where the host has it now
    base.path = f->path;
    return 0;
}

bool is_device(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode); }

bool same_node(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// A host node that is not a folder, opened for reading. The root is no device file
// system: a device node in it answers EACCES, as on a mount without devices, and
// is never opened. The walk's O_PATH descriptor pins the inode that is examined.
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
    out.kind = FileKind::HostFile;
    out.fd = std::move(fd);
    return 0;
}

// /dev and its devices, which no host node stands behind; false for a host node.
bool open_pseudo(const Node& node, OpenFile& out) {
    if (node.kind == NodeKind::DevDir) {
        out.kind = FileKind::DevDir;
        return true;
    }
    if (node.kind != NodeKind::Device) return false;
    out.kind = FileKind::Device;
    out.device = node.device;
    return true;
}

int open_node(Node& node, std::unique_ptr<OpenFile>& out) {
    out = std::make_unique<OpenFile>();
    out->path = node.path;
    if (open_pseudo(node, *out)) return 0;
    if (node.kind == NodeKind::HostOther) return open_host_file(node, *out);
    int fd = openat(node.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    out->kind = FileKind::HostDir;
    out->fd.reset(fd);
    return 0;
}

// An O_PATH descriptor names its node and nothing more: it can be examined
// (AT_EMPTY_PATH) and start relative paths, and read, listing and seeking it
// answer EBADF, as on Linux. It never opens the host node itself, so a device
// node or a symbolic link that was not followed can be named too.
int open_path_only(Node& node, std::unique_ptr<OpenFile>& out) {
    out = std::make_unique<OpenFile>();
    out->path = node.path;
    out->path_only = true;
    if (open_pseudo(node, *out)) return 0;
    int fd = fcntl(node.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -errno;
    out->kind = node.kind == NodeKind::HostDir ? FileKind::HostDir : FileKind::HostFile;
    out->fd.reset(fd);
    return 0;
}

// What an open that would change the root answers: hostkernel serves files for
// reading only.
int refused_change(const Kernel& k) { return k.options.read_only ? -EROFS : -EACCES; }

// The path names a child of a folder by name: not the root, "." or "..".
bool names_a_child(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string_view last = path.substr(path.find_last_of('/') + 1);  // from 0 when there is no '/'
    return !last.empty() && last != "." && last != "..";
}

Lookup failed_lookup(int error) {
    Lookup r;
    r.error = error;
    return r;
}

// The node that an open with O_CREAT opens, as Linux finds it: the parent folder
// must exist, a trailing '/' after a name is EISDIR, O_EXCL makes any existing
// name (a link too, not followed) EEXIST, and an existing folder is EISDIR. A
// name that does not exist would be created: refused.
Lookup lookup_for_create(Kernel& k, const std::string& path, const Node& base, int32_t flags) {
    bool exclusive = flags & O_EXCL;
    bool child = names_a_child(path);
    if (child) {
        ParentLookup where = k.fs.resolve_parent_at(base, path);
        if (where.error < 0) return failed_lookup(where.error);
        if (path.back() == '/') return failed_lookup(-EISDIR);
    }
    Lookup r = k.fs.resolve_at(base, path, !exclusive && !(flags & O_NOFOLLOW));
    if (r.error == -ENOENT && child) return failed_lookup(refused_change(k));
    if (r.error < 0) return r;
    if (exclusive) return failed_lookup(-EEXIST);
    if (r.node.is_dir()) return failed_lookup(-EISDIR);
    return r;
}

int64_t read_device(Kernel& k, Device device, std::span<uint8_t> out) {
    switch (device) {
        case Device::Null: return 0;
        case Device::Zero:
            std::fill(out.begin(), out.end(), 0);
            return static_cast<int64_t>(out.size());
        case Device::Random:
        case Device::Urandom: return static_cast<int64_t>(k.random.fill(out));
        case Device::None: break;
    }
    return -EIO;
}

// What the image wrote before it asks for input must be on the console first.
int64_t read_console(Kernel& k, std::span<uint8_t> buf) {
    if (!k.console.flush()) {
        k.end_run(Outcome::HangUp);
        return -EIO;
    }
    int64_t n = k.console.read(buf);
    return n == ConsoleSource::kStopped ? -EINTR : n;
}

int64_t read_file(Kernel& k, OpenFile& f, std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    switch (f.kind) {
        case FileKind::HostFile: return read_ahead(f.fd.get(), f.ahead, buf);
        case FileKind::Device: return read_device(k, f.device, buf);
        case FileKind::ConsoleIn: return read_console(k, buf);
        case FileKind::HostDir:
        case FileKind::DevDir:
        case FileKind::ConsoleOut: break;  // refused by sys_read
    }
    return -EBADF;
}

// At most count bytes, as an injected max= allows.
uint64_t allowed(const Call& c, uint64_t count) { return c.changes.limit(count); }

// The bytes of one transfer: at most count, and at most what Linux moves at once.
std::span<uint8_t> transfer_buffer(Kernel& k, const Call& c, uint64_t count) {
    count = allowed(c, std::min<uint64_t>(count, TRANSFER_MAX));
    k.scratch.resize(count);
    return {k.scratch.data(), static_cast<size_t>(count)};
}

int stat_open_file(Kernel& k, OpenFile& f, struct stat& st) {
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
            return k.fs.stat(n, st);
        }
    }
    return -EINVAL;
}

// newfstatat with AT_EMPTY_PATH and an empty path: the working directory, or dirfd's file.
int stat_descriptor(Kernel& k, int32_t dirfd, struct stat& st) {
    if (dirfd == AT_FDCWD_VALUE) {
        Lookup here = k.fs.resolve_at(k.cwd, ".", true);
        if (here.error < 0) return here.error;
        return k.fs.stat(here.node, st);
    }
    OpenFile* f = k.file(dirfd);
    if (!f) return -EBADF;
    return stat_open_file(k, *f, st);
}

int stat_path(Kernel& k, int32_t dirfd, const std::string& path, int32_t flags, struct stat& st) {
    Node base;
    if (int rc = base_for(k, dirfd, path, base); rc < 0) return rc;
    Lookup found = k.fs.resolve_at(base, path, !(flags & AT_SYMLINK_NOFOLLOW), false);
    if (found.error < 0) return found.error;
    return k.fs.stat(found.node, st);
}

// Snapshot of a directory in byte order of the names, so that listings do not
// depend on the host's order. The root's own "dev", if any, is shadowed by /dev.
int list_directory(OpenFile& dir) {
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

// A folder's position is the number of records listed; it seeks as a folder of
// Linux's tmpfs does: SEEK_SET and SEEK_CUR to a position from 0 on, any other
// whence EINVAL.
int64_t seek_folder(OpenFile& dir, int64_t offset, int32_t whence) {
    if (whence == SEEK_CUR) {
        if (__builtin_add_overflow(offset, static_cast<int64_t>(dir.next_entry), &offset)) return -EINVAL;
    } else if (whence != SEEK_SET) {
        return -EINVAL;
    }
    if (offset < 0) return -EINVAL;
    if (offset == 0) dir.listed = false;  // rewinding takes a fresh snapshot
    dir.next_entry = static_cast<size_t>(offset);
    return offset;
}

}  // namespace

// Reads only as many bytes as the image's buffer can take, so that a read into a
// buffer it cannot write answers EFAULT and leaves the file, device or console
// where it was.
int64_t sys_read(Kernel& k, Call& c) {
    OpenFile* f = k.file(c.int_arg(0));
    if (!f || !f->readable()) return -EBADF;
    if (is_folder(*f)) return -EISDIR;
    bool console = f->kind == FileKind::ConsoleIn;
    uint64_t count = std::min<uint64_t>(c.args[2], TRANSFER_MAX);
    uint64_t room = k.writable_prefix(c.args[1], count);
    if (count > 0 && room == 0) return -EFAULT;
    std::span<uint8_t> buf = transfer_buffer(k, c, room);
    int64_t n = read_file(k, *f, buf);
    if (console && n == 0 && k.console.input_ended()) k.note_empty_console_read();
    if (n <= 0) return n;
    auto moved = buf.first(static_cast<size_t>(n));
    if (int rc = k.write_memory(c.args[1], moved); rc < 0) return rc;
    c.data.emplace(reinterpret_cast<const char*>(moved.data()), moved.size());
    return n;
}

int64_t sys_write(Kernel& k, Call& c) {
    OpenFile* f = k.file(c.int_arg(0));
    if (!f || !f->writable()) return -EBADF;  // only the console's output is open for writing
    std::span<uint8_t> buf = transfer_buffer(k, c, c.args[2]);
    if (int rc = k.read_memory(c.args[1], buf); rc < 0) return rc;
    c.data.emplace(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (!k.console.write(buf)) k.end_run(Outcome::HangUp);
    return static_cast<int64_t>(buf.size());
}

int64_t sys_openat(Kernel& k, Call& c) {
    if (!c.path) return -EFAULT;
    int32_t flags = c.int_arg(2);
    bool path_only = flags & O_PATH;
    if (path_only) flags &= PATH_ONLY_FLAGS;
    if ((flags & O_CREAT) && (flags & O_DIRECTORY)) return -EINVAL;
    if ((flags & OPEN_ACCESS_MASK) != O_RDONLY || (flags & O_TRUNC)) return refused_change(k);
    Node base;
    if (int rc = base_for(k, c.int_arg(0), *c.path, base); rc < 0) return rc;
    Lookup found = flags & O_CREAT ? lookup_for_create(k, *c.path, base, flags)
                                   : k.fs.resolve_at(base, *c.path, !(flags & O_NOFOLLOW));
    if (found.error < 0) return found.error;
    if (found.is_link && !path_only) return -ELOOP;
    if ((flags & O_DIRECTORY) && !found.node.is_dir()) return -ENOTDIR;
    if (k.holds_descriptor("at this openat")) return -EMFILE;
    std::unique_ptr<OpenFile> f;
    int rc = path_only ? open_path_only(found.node, f) : open_node(found.node, f);
    if (rc < 0) return rc;
    return k.install(std::move(f));
}

int64_t sys_close(Kernel& k, Call& c) { return k.release(c.int_arg(0)); }

int64_t sys_lseek(Kernel& k, Call& c) {
    OpenFile* f = k.file(c.int_arg(0));
    if (!f || f->path_only) return -EBADF;
    int64_t offset = static_cast<int64_t>(c.args[1]);
    int32_t whence = c.int_arg(2);
    if (whence < SEEK_SET || whence > SEEK_HOLE) return -EINVAL;
    switch (f->kind) {
        case FileKind::ConsoleIn:
        case FileKind::ConsoleOut: return -ESPIPE;
        case FileKind::Device: return 0;  // Linux's null, zero and random devices stay at 0
        case FileKind::HostFile: {
            if (int rc = settle_position(f->fd.get(), f->ahead); rc < 0) return rc;
            off_t r = ::lseek(f->fd.get(), offset, whence);
            return r < 0 ? -errno : r;
        }
        case FileKind::HostDir:
        case FileKind::DevDir: return seek_folder(*f, offset, whence);
    }
    return -EINVAL;
}

int64_t sys_newfstatat(Kernel& k, Call& c) {
    if (!c.path) return -EFAULT;
    int32_t flags = c.int_arg(3);
    if (flags & ~STAT_FLAGS_KNOWN) return -EINVAL;
    struct stat st {};
    int rc = c.path->empty() && (flags & AT_EMPTY_PATH) ? stat_descriptor(k, c.int_arg(0), st)
                                                         : stat_path(k, c.int_arg(0), *c.path, flags, st);
    if (rc < 0) return rc;
    bool amended = c.changes.amend_stat(st);
    rc = k.write_memory(c.args[2], std::span(reinterpret_cast<const uint8_t*>(&st), sizeof st));
    if (rc == 0 && amended) c.injected = true;
    return rc;
}

int64_t sys_getdents64(Kernel& k, Call& c) {
    OpenFile* f = k.file(c.int_arg(0));
    if (!f || f->path_only) return -EBADF;
    if (!is_folder(*f)) return -ENOTDIR;
    if (!f->listed) {
        if (int rc = list_directory(*f); rc < 0) return rc;
    }
    bool more = f->next_entry < f->entries.size();
    uint64_t count = c.args[2] > LISTING_COUNT_MAX ? 0 : c.args[2];
    Batch batch = next_records(*f, allowed(c, count), c);
    if (batch.records == 0 && more) return -EINVAL;  // buffer too small for one record
    // Only the records that the image's buffer can take leave the folder.
    uint64_t room = k.writable_prefix(c.args[1], batch.bytes.size());
    if (room < batch.bytes.size()) batch = next_records(*f, room, c);
    if (batch.records == 0 && more) return -EFAULT;
    if (int rc = k.write_memory(c.args[1], batch.bytes); rc < 0) return rc;
    f->next_entry += batch.records;
    if (batch.amended) c.injected = true;
    return static_cast<int64_t>(batch.bytes.size());
}

int64_t sys_chdir(Kernel& k, Call& c) {
    if (!c.path) return -EFAULT;
    Lookup found = k.fs.resolve_at(k.cwd, *c.path, true);
    if (found.error < 0) return found.error;
    if (!found.node.is_dir()) return -ENOTDIR;
    if (found.node.kind == NodeKind::HostDir &&
        syscall(SYS_faccessat2, found.node.fd(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
        return -errno;
    k.enter(std::move(found.node));
    return 0;
}

// The working folder's path where the host has it now; a removed one has none,
// and one that the host moved out of the root none that the image could use.
int64_t sys_getcwd(Kernel& k, Call& c) {
    Place here = k.fs.locate(k.cwd);
    if (here.error < 0 || here.removed) return -ENOENT;
    std::string path = to_string(here.path);
    uint64_t size = c.args[1];
    if (path.size() + 1 > size) return -ERANGE;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1);
    if (int rc = k.write_memory(c.args[0], bytes); rc < 0) return rc;
    return static_cast<int64_t>(bytes.size());
}

int64_t sys_mkdirat(Kernel& k, Call& c) {
    if (!c.path) return -EFAULT;
    Node base;
    if (int rc = base_for(k, c.int_arg(0), *c.path, base); rc < 0) return rc;
    ParentLookup where = k.fs.resolve_parent_at(base, *c.path);
    if (where.error < 0) return where.error;
    if (where.parent.kind == NodeKind::DevDir) {
        Lookup existing = k.fs.resolve(where.name, where.parent.path, false);
        return existing.error == 0 ? -EEXIST : -EROFS;
    }
    if (where.parent.path.empty() && where.name == "dev") return -EEXIST;
    if (k.options.read_only) {
        struct stat st {};
        return fstatat(where.parent.fd(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? -EEXIST : -EROFS;
    }
    // The image's kernel has no umask: the mode asked is the mode made. The
    // process has one thread that makes files, so the umask is this call's alone.
    mode_t mode = static_cast<mode_t>(c.int_arg(2)) & 07777;
    mode_t host_umask = umask(0);
    int rc = mkdirat(where.parent.fd(), where.name.c_str(), mode) == 0 ? 0 : -errno;
    umask(host_umask);
    return rc;
}

}  // namespace hk
