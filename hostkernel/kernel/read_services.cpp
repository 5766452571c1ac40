// The services that move bytes: read, write, and seeking.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kernel/file_services.h"
#include "kernel/kernel.h"
#include "kernel/services.h"

namespace hk {
namespace {

constexpr size_t TRANSFER_MAX = 1 << 20;  // larger transfers are short, as Linux allows

// The bytes of one transfer: at most count, and at most what Linux moves at once.
std::span<uint8_t> transfer_buffer(Kernel& k, const Call& c, uint64_t count) {
    count = allowed(c, std::min<uint64_t>(count, TRANSFER_MAX));
    k.transfer.resize(count);
    return {k.transfer.data(), static_cast<size_t>(count)};
}

}  // namespace

// Reads only as many bytes as the image's buffer can take, so that a read into a
// buffer it cannot write answers EFAULT and leaves the file, device or console
// where it was.
int64_t sys_read(Kernel& k, Call& c) {
    OpenFile* f = k.file(c.int_arg(0));
    if (!f || !f->readable()) return -EBADF;
    if (f->is_folder()) return -EISDIR;
    uint64_t count = std::min<uint64_t>(c.args[2], TRANSFER_MAX);
    uint64_t room = k.writable_prefix(c.args[1], count);
    if (count > 0 && room == 0) return -EFAULT;
    std::span<uint8_t> buf = transfer_buffer(k, c, room);
    int64_t n = f->ops->read(k, *f, buf);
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
    return f->ops->write(k, *f, buf);
}

int64_t sys_lseek(Kernel& k, Call& c) {
    OpenFile* f = k.file(c.int_arg(0));
    if (!f || f->path_only) return -EBADF;
    int64_t offset = static_cast<int64_t>(c.args[1]);
    int32_t whence = c.int_arg(2);
    if (whence < SEEK_SET || whence > SEEK_HOLE) return -EINVAL;
    return f->ops->seek(*f, offset, whence);
}

}  // namespace hk
