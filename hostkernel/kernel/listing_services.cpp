// getdents64: a folder's records from its snapshot, in Linux's linux_dirent64 form.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/file_services.h"
#include "kernel/kernel.h"
#include "kernel/services.h"

namespace hk {
namespace {

// Linux keeps getdents64's count in an int: a larger one has room for no record.
constexpr uint64_t LISTING_COUNT_MAX = INT32_MAX;

void append_dirent(std::vector<uint8_t>& out, const DirEntry& e, uint64_t offset) {
    size_t len = dirent_length(e.name.size());
    size_t at = out.size();
    out.resize(at + len, 0);
    uint16_t reclen = static_cast<uint16_t>(len);
    std::memcpy(&out[at + DIRENT_INO_AT], &e.ino, sizeof e.ino);
    std::memcpy(&out[at + DIRENT_OFF_AT], &offset, sizeof offset);
    std::memcpy(&out[at + DIRENT_RECLEN_AT], &reclen, sizeof reclen);
    out[at + DIRENT_TYPE_AT] = e.type;
    std::memcpy(&out[at + DIRENT_NAME_AT], e.name.data(), e.name.size());
}

// The records of one getdents64 answer.
struct Batch {
    std::vector<uint8_t> bytes;
    size_t records = 0;
    bool amended = false;  // an injected change amended one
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

// Snapshot of a folder in byte order of the names, so that listings do not
// depend on the host's order.
int take_snapshot(Kernel& k, OpenFile& dir) {
    dir.entries.clear();
    if (int rc = dir.ops->list(k, dir); rc < 0) return rc;
    std::sort(dir.entries.begin(), dir.entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    dir.listed = true;
    return 0;
}

}  // namespace

int64_t sys_getdents64(Kernel& k, Call& c) {
    OpenFile* f = k.file(c.int_arg(0));
    if (!f || f->path_only) return -EBADF;
    if (!f->is_folder()) return -ENOTDIR;
    if (!f->listed) {
        if (int rc = take_snapshot(k, *f); rc < 0) return rc;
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
    c.keep_record(batch.bytes);
    f->next_entry += batch.records;
    if (batch.amended) c.injected = true;
    return static_cast<int64_t>(batch.bytes.size());
}

}  // namespace hk
