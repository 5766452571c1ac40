// The services that open and name: openat and close, the working folder (chdir,
// getcwd), and making folders.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "abi/interface.h"
#include "kernel/file_services.h"
#include "kernel/kernel.h"
#include "kernel/services.h"

namespace hk {
namespace {

constexpr int32_t OPEN_ACCESS_MASK = 3;
// The flags that Linux keeps of an O_PATH open; it ignores every other one.
constexpr int32_t PATH_ONLY_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The node opened for reading, or named by an O_PATH descriptor, with the
// operations of its kind. An O_PATH descriptor names its node and nothing more: it
// can be examined (AT_EMPTY_PATH) and start relative paths, and read, listing and
// seeking it answer EBADF, as on Linux.
int open_node(const Node& node, bool path_only, std::unique_ptr<OpenFile>& out) {
    out = std::make_unique<OpenFile>();
    out->path = node.path;
    out->path_only = path_only;
    switch (node.kind) {
        case NodeKind::DevDir: devfs::open(Device::None, *out); return 0;
        case NodeKind::Device: devfs::open(node.device, *out); return 0;
        case NodeKind::HostOther: return path_only ? open_host_path_only(node, *out) : open_host_file(node, *out);
        case NodeKind::HostDir: return path_only ? open_host_path_only(node, *out) : open_host_folder(node, *out);
    }
    return -EINVAL;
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

}  // namespace

int relative_base(Kernel& k, int32_t dirfd, const std::string& path, Node& base) {
    if (!path.empty() && path[0] == '/') return 0;
    if (dirfd == vesk::AT_FDCWD_VALUE) {
        base = lend(k.cwd);
        return 0;
    }
    OpenFile* f = k.file(dirfd);
    if (!f) return -EBADF;
    if (!f->is_folder()) return -ENOTDIR;
    base = f->ops->walk_from(*f);
    return 0;
}

int64_t sys_openat(Kernel& k, Call& c) {
    if (!c.path) return -EFAULT;
    int32_t flags = c.int_arg(2);
    bool path_only = flags & O_PATH;
    if (path_only) flags &= PATH_ONLY_FLAGS;
    if ((flags & O_CREAT) && (flags & O_DIRECTORY)) return -EINVAL;
    if ((flags & OPEN_ACCESS_MASK) != O_RDONLY || (flags & O_TRUNC)) return refused_change(k);
    Node base;
    if (int rc = relative_base(k, c.int_arg(0), *c.path, base); rc < 0) return rc;
    Lookup found = flags & O_CREAT ? lookup_for_create(k, *c.path, base, flags)
                                   : k.fs.resolve_at(base, *c.path, !(flags & O_NOFOLLOW));
    if (found.error < 0) return found.error;
    if (found.is_link && !path_only) return -ELOOP;
    if ((flags & O_DIRECTORY) && !found.node.is_dir()) return -ENOTDIR;
    if (k.holds_descriptor("at this openat")) return -EMFILE;
    std::unique_ptr<OpenFile> f;
    int rc = open_node(found.node, path_only, f);
    if (rc < 0) return rc;
    return k.install(std::move(f));
}

int64_t sys_close(Kernel& k, Call& c) { return k.release(c.int_arg(0)); }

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
    if (int rc = relative_base(k, c.int_arg(0), *c.path, base); rc < 0) return rc;
    ParentLookup where = k.fs.resolve_parent_at(base, *c.path);
    if (where.error < 0) return where.error;
    if (auto answer = devfs::make_folder(where.parent.kind == NodeKind::DevDir, where.parent.path.empty(), where.name))
        return *answer;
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
