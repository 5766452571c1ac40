#include "kernel/open_file.h"

#include <unistd.h>

#include <cerrno>

namespace hk {

// SEEK_SET and SEEK_CUR to a position from 0 on, any other whence EINVAL.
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

}  // namespace hk
