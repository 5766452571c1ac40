// newfstatat: a Linux x86-64 stat record of a path, or of a descriptor.
#include <fcntl.h>

#include <cerrno>

#include "abi/interface.h"
#include "kernel/file_services.h"
#include "kernel/kernel.h"
#include "kernel/services.h"

namespace hk {
namespace {

// The only flag bits taken; any other gets -EINVAL. AT_NO_AUTOMOUNT is accepted, but no branch
// here acts on it.
constexpr int32_t STAT_FLAGS_KNOWN = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT;

// The host's struct is copied to the image byte for byte, so a build whose stat has another size
// must stop here.
static_assert(sizeof(struct stat) == 144, "the image's stat record is Linux x86-64's");

// newfstatat with AT_EMPTY_PATH and an empty path: the working directory, or dirfd's file.
int stat_descriptor(Kernel& k, int32_t dirfd, struct stat& st) {
    if (dirfd == vesk::AT_FDCWD_VALUE) {
        Lookup here = k.fs.resolve_at(k.cwd, ".", true);
        if (here.error < 0) return here.error;
        return k.fs.stat(here.node, st);
    }
    OpenFile* f = k.file(dirfd);
    if (!f) return -EBADF;
    return f->ops->stat(*f, st);
}

int stat_path(Kernel& k, int32_t dirfd, const std::string& path, int32_t flags, struct stat& st) {
    Node base;
    if (int rc = relative_base(k, dirfd, path, base); rc < 0) return rc;
    // The flag is inverted for the lookup: without AT_SYMLINK_NOFOLLOW a final link is followed.
    Lookup found = k.fs.resolve_at(base, path, !(flags & AT_SYMLINK_NOFOLLOW), false);
    if (found.error < 0) return found.error;
    return k.fs.stat(found.node, st);
}

}  // namespace

int64_t sys_newfstatat(Kernel& k, Call& c) {
    if (!c.path) return -EFAULT;
    int32_t flags = c.int_arg(3);
    if (flags & ~STAT_FLAGS_KNOWN) return -EINVAL;
    struct stat st {};
    // An empty path without AT_EMPTY_PATH still goes to stat_path, as any other path does.
    int rc = c.path->empty() && (flags & AT_EMPTY_PATH) ? stat_descriptor(k, c.int_arg(0), st)
                                                         : stat_path(k, c.int_arg(0), *c.path, flags, st);
    if (rc < 0) return rc;
    // Amended before the write, so that the image's copy and the kept record hold the same bytes.
    bool amended = c.changes.amend_stat(st);
    auto record = std::span(reinterpret_cast<const uint8_t*>(&st), sizeof st);
    if (rc = k.write_memory(c.args[2], record); rc < 0) return rc;
    c.keep_record(record);
    // Reached only after the write succeeded: a call that fails earlier is not marked here, even
    // if a rule had changed its record.
    if (amended) c.injected = true;
    return 0;
}

}  // namespace hk
