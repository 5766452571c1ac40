/*
 * Answers the system calls of an image with the host's files, clock and console. serve() takes one
 * call, runs the handler that its row names and leaves a result or a negative errno in the call.
 * Handlers copy to and from the image's memory through read_memory() and write_memory(), and
 * resolve paths through the PathWalk, whose nodes open_node() turns into entries of files_, the
 * table that descriptors index. They share scratch_ as a transfer buffer, cwd_ as the base of
 * relative paths and ended_, where end_run() records how the run finished.
 */
#include "kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hk {
namespace {

constexpr size_t TRANSFER_MAX = 1 << 20;  // larger transfers are short, as Linux allows
constexpr size_t PATH_MAX_BYTES = 4096;
constexpr size_t PAGE = 4096;
constexpr size_t UTSNAME_FIELD = 65;
constexpr size_t UTSNAME_FIELDS = 6;
// The fixed part of a record before its name: inode (8), offset (8), record length (2) and type
// (1).
constexpr size_t DIRENT_HEAD = 19;
constexpr int32_t AT_FDCWD_VALUE = -100;
constexpr uint32_t REBOOT_MAGIC1 = 0xfee1dead;
constexpr uint32_t REBOOT_MAGIC2[] = {672274793, 85072278, 369367448, 537993216};
constexpr uint32_t REBOOT_CMD_POWER_OFF = 0x4321fedc;
constexpr uint32_t REBOOT_CMD_HALT = 0xcdef0123;
constexpr int32_t OPEN_ACCESS_MASK = 3;
constexpr int32_t OPEN_WRITE_FLAGS = O_CREAT | O_TRUNC | O_APPEND | O_EXCL;
constexpr int32_t STAT_FLAGS_KNOWN = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT;
constexpr uint64_t PSEUDO_INO_DEV = 1;

static_assert(sizeof(struct stat) == 144, "the image's stat record is Linux x86-64's");

// Head, name and terminating zero, rounded up to a multiple of 8 so that the next record starts
// aligned. A name of 3 bytes needs 19 + 3 + 1 = 23 and gets 24.
size_t dirent_length(size_t name_length) { return (DIRENT_HEAD + name_length + 1 + 7) & ~size_t{7}; }

void append_dirent(std::vector<uint8_t>& out, const DirEntry& e, uint64_t offset) {
    size_t len = dirent_length(e.name.size());
    size_t at = out.size();
    // The zero fill supplies the name's terminator and the padding, so no stale bytes reach the
    // image.
    out.resize(at + len, 0);
    uint16_t reclen = static_cast<uint16_t>(len);
    std::memcpy(&out[at], &e.ino, 8);
    std::memcpy(&out[at + 8], &offset, 8);
    std::memcpy(&out[at + 16], &reclen, 2);
    out[at + 18] = e.type;
    std::memcpy(&out[at + DIRENT_HEAD], e.name.data(), e.name.size());
}

// Appends to out and returns 0 or a negative errno; after an error, out keeps the entries read
// before it.
int host_entries(int fd, std::vector<DirEntry>& out) {
    alignas(8) char buf[32768];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) return -errno;
        if (n == 0) return 0;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            out.push_back(DirEntry{d->d_name, d->d_ino, d->d_type});
            // Records vary in length, so the step is the one the host wrote into the record.
            off += d->d_reclen;
        }
    }
}

}  // namespace

bool RandomSource::open_file(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open random source " + path + ": " + std::strerror(errno);
        return false;
    }
    file_.reset(fd);
    return true;
}

// Returns how many bytes were filled, which may be fewer than asked for when a file is the source;
// a read error and the file's end both give 0. Without a file, each byte is the low eight bits of
// one draw from engine_.
size_t RandomSource::fill(std::span<uint8_t> out) {
    if (file_.valid()) {
        ssize_t n = ::read(file_.get(), out.data(), out.size());
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (auto& b : out) b = static_cast<uint8_t>(engine_());
    return out.size();
}

Kernel::Kernel(Engine& engine, Console& console, PathWalk& fs, RandomSource& random, KernelOptions options)
    : engine_(engine), console_(console), fs_(fs), random_(random), options_(std::move(options)) {
    // The console takes slots 0 and 1, which is why the loops over the image's own descriptors
    // start at 2. Nothing is put in slot 2, so the first file opened gets that number.
    auto in = std::make_unique<OpenFile>();
    in->kind = FileKind::ConsoleIn;
    auto out = std::make_unique<OpenFile>();
    out->kind = FileKind::ConsoleOut;
    files_.push_back(std::move(in));
    files_.push_back(std::move(out));
}

void Kernel::end_run(Outcome outcome, int code, std::string report) {
    // The first ending stands: a handler may end the run and serve() may then try to end it again.
    if (ended_) return;
    RunResult r;
    r.outcome = outcome;
    r.exit_code = code;
    r.report = std::move(report);
    ended_ = r;
}

// Runs one call to its result. The descriptor check comes before the handler, so a run that it
// ends consumes no console input. A call without a row or a handler gets -ENOSYS.
void Kernel::serve(Call& call) {
    bool console_read = call.nr == 0 && file(call.int_arg(0)) && file(call.int_arg(0))->kind == FileKind::ConsoleIn;
    if (console_read && leaks_descriptors_at_console_read()) {
        std::string held;
        for (size_t i = 2; i < files_.size(); i++)
            if (files_[i] && files_[i]->idle_since_console_read) held += " " + std::to_string(i);
        end_run(Outcome::Faulted, 0,
                "hostkernel: image faulted: descriptors" + held + " stayed open, unused, across two console reads\n");
        call.result = -EBADF;
        return;
    }
    // Naming a descriptor as first argument counts as use, even if the call then fails. This must
    // follow the check above, which sets the marks that it clears.
    if (call.row && call.row->args[0] == Arg::Fd) {
        if (OpenFile* f = file(call.int_arg(0))) f->idle_since_console_read = false;
    }
    call.result = call.row && call.row->handler ? call.row->handler(*this, call) : -ENOSYS;
    if (call.nr == 2 && call.result >= 0) stats_.opened++;
    if (call.nr == 3 && call.result == 0) stats_.closed++;
    // Hang-up: input has ended and the image reads the console twice in a row for nothing.
    bool empty_read = console_read && call.result == 0 && console_.input_ended();
    if (empty_read && last_was_empty_console_read_) end_run(Outcome::HangUp);
    // Written after each handled call, so any other call between two empty console reads starts
    // the count again.
    last_was_empty_console_read_ = empty_read;
}

int Kernel::read_memory(uint64_t address, std::span<uint8_t> out) {
    // An empty transfer succeeds without a look at the address, so a zero-length write with a null
    // pointer is no fault.
    if (out.empty()) return 0;
    return engine_.read_memory(address, out) ? 0 : -EFAULT;
}

int Kernel::write_memory(uint64_t address, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    return engine_.write_memory(address, bytes) ? 0 : -EFAULT;
}

// Page by page, so that a string ending just before unmapped memory is read.
int Kernel::read_string(uint64_t address, std::string& out) {
    out.clear();
    uint8_t chunk[PAGE];
    while (out.size() < PATH_MAX_BYTES) {
        uint64_t at = address + out.size();
        // The sum has wrapped past the top of the address space.
        if (at < address) return -EFAULT;
        // Reads up to the next page boundary, or less where the limit is nearer. From 0x1ff0 the
        // first chunk is 16 bytes and the second, at 0x2000, is 4096 - 16 = 4080.
        size_t n = std::min<uint64_t>(PAGE - at % PAGE, PATH_MAX_BYTES - out.size());
        if (!engine_.read_memory(at, std::span(chunk, n))) return -EFAULT;
        auto* nul = static_cast<uint8_t*>(std::memchr(chunk, 0, n));
        if (nul) {
            out.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(nul - chunk));
            return 0;
        }
        out.append(reinterpret_cast<char*>(chunk), n);
    }
    // No terminator within 4096 bytes; the longest string accepted thus has 4095.
    return -ENAMETOOLONG;
}

// Null for a negative number, one beyond the table and a closed slot alike. The table keeps
// ownership, so the pointer is good only until that descriptor is closed.
OpenFile* Kernel::file(int32_t fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= files_.size()) return nullptr;
    return files_[static_cast<size_t>(fd)].get();
}

// Puts the file in the lowest free slot, as Linux numbers descriptors, and grows the table only
// when there is none. The limit therefore counts the console's slots too, and is tested only on
// growth. On -EMFILE the file is closed as f goes out of scope.
int Kernel::install(std::unique_ptr<OpenFile> f) {
    for (size_t i = 0; i < files_.size(); i++) {
        if (!files_[i]) {
            files_[i] = std::move(f);
            return static_cast<int>(i);
        }
    }
    if (files_.size() >= options_.max_descriptors) return -EMFILE;
    files_.push_back(std::move(f));
    return static_cast<int>(files_.size() - 1);
}

// Finds descriptors left unused from one console read to the next. Each console read marks those
// open from 2 up, and serve() clears the mark of one that is used; a mark still set at the next
// console read means that nothing touched it in between.
bool Kernel::leaks_descriptors_at_console_read() {
    if (!options_.check_descriptors) return false;
    bool leak = false;
    for (size_t i = 2; i < files_.size(); i++) {
        if (!files_[i]) continue;
        // No early exit on a leak: the loop must still mark the remaining descriptors.
        leak = leak || files_[i]->idle_since_console_read;
        files_[i]->idle_since_console_read = true;
    }
    return leak;
}

size_t Kernel::open_descriptors_beyond_console() const {
    size_t n = 0;
    for (size_t i = 2; i < files_.size(); i++) n += files_[i] != nullptr;
    return n;
}

// Finds the directory from which a relative path starts. For an absolute path base stays as it was
// and dirfd is not looked at, so a bad descriptor does no harm there, as with openat().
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
            // Opening "." gives the new descriptor a read position of its own, so listing it does
            // not move the node's.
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
            // The open is over, so O_NONBLOCK comes off again and later reads wait for data as
            // usual.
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

// Reads into scratch_ first and copies to the image only what arrived. The cap of 1 MiB bounds the
// buffer however large a count the image passes, and a count of 0 returns before any source is
// touched.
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
            // A stopped wait is told apart from a result of 0, which would count as an empty read
            // towards the hang-up in serve().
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
    // Set only once the copy has succeeded, so data holds exactly the bytes that the image
    // received.
    c.data.emplace(reinterpret_cast<const char*>(moved.data()), moved.size());
    return n;
}

// The bytes are fetched before the kind of file is considered, so a bad address gives -EFAULT even
// for a device, which otherwise discards what it is given and reports it all as written.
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
            // A console that fails ends the run; the call still reports the full count.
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
    // O_RDONLY is 0, so the access mode must be compared under its mask, not tested as a bit.
    // Creating, truncating and appending are refused before the path is walked, whether or not the
    // file exists.
    if ((flags & OPEN_ACCESS_MASK) != O_RDONLY || (flags & OPEN_WRITE_FLAGS))
        return options_.read_only ? -EROFS : -EACCES;
    VirtualPath base;
    if (int rc = base_for(c.int_arg(0), *c.path, base); rc < 0) return rc;
    Lookup found = fs_.resolve(*c.path, base, !(flags & O_NOFOLLOW));
    if (found.error < 0) return found.error;
    // Under O_NOFOLLOW the walk is told not to follow a final link, and a link itself cannot be
    // opened.
    if (found.is_link) return -ELOOP;
    if ((flags & O_DIRECTORY) && !found.node.is_dir()) return -ENOTDIR;
    std::unique_ptr<OpenFile> f;
    if (int rc = open_node(found.node, f); rc < 0) return rc;
    return install(std::move(f));
}

int64_t Kernel::sys_close(Call& c) {
    int32_t fd = c.int_arg(0);
    if (!file(fd)) return -EBADF;
    // The slot is emptied, not erased: erasing would renumber the descriptors above it. install()
    // fills it again later.
    files_[static_cast<size_t>(fd)].reset();
    return 0;
}

int64_t Kernel::sys_lseek(Call& c) {
    OpenFile* f = file(c.int_arg(0));
    if (!f) return -EBADF;
    int64_t offset = static_cast<int64_t>(c.args[1]);
    int32_t whence = c.int_arg(2);
    // Only SEEK_SET, SEEK_CUR and SEEK_END pass; Linux's SEEK_DATA and SEEK_HOLE lie above this
    // range.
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
            // A directory's position is an index into its sorted snapshot, the same number that
            // sys_getdents64() puts in a record's offset field. An index past the end is accepted
            // and lists nothing.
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
            // Rebuilds a node of the matching kind, so that stat by descriptor and stat by path
            // get their answer from the same code.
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
            // The working directory is kept as a path, not as a descriptor, so it is walked afresh
            // and the walk may fail if the directory has gone.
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
    // next_entry is left alone, so a position set by lseek() before the first listing still holds.
    dir.entries.clear();
    if (dir.kind == FileKind::DevDir) {
        dir.entries = {{".", PSEUDO_INO_DEV, DT_DIR}, {"..", 2, DT_DIR}};
        for (Device d : {Device::Null, Device::Random, Device::Urandom, Device::Zero})
            dir.entries.push_back({device_name(d), PSEUDO_INO_DEV + 10 + static_cast<uint64_t>(d), DT_CHR});
    } else {
        // An earlier snapshot leaves the host descriptor at its end; without the rewind a fresh
        // one would come out empty.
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

// Serves records from the snapshot, taking one first if there is none, and stops before the record
// that would overrun the buffer. In /dev, "." and ".." take 24 bytes each, so a buffer of 50 gets
// these two and the next call goes on with the third entry.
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
        // The offset stored is the index of the following entry, so seeking to it resumes just
        // after this record.
        append_dirent(out, e, f->next_entry + 1);
        f->next_entry++;
    }
    if (out.empty() && f->next_entry < f->entries.size()) return -EINVAL;  // buffer too small for one record
    // At the end of the listing out is empty, so the address goes unchecked and the result is 0,
    // which tells the image to stop.
    if (int rc = write_memory(c.args[1], out); rc < 0) return rc;
    return static_cast<int64_t>(out.size());
}

int64_t Kernel::sys_exit(Call& c) {
    end_run(Outcome::Exited, c.int_arg(0));
    return 0;
}

// The image is the first and only process of its kernel.
int64_t Kernel::sys_getpid(Call&) { return 1; }

int64_t Kernel::sys_clock_gettime(Call& c) {
    int32_t id = c.int_arg(0);
    // The CPU-time clocks are refused because the host would answer with the time used by
    // hostkernel's own process or thread.
    if (id < CLOCK_REALTIME || id > CLOCK_BOOTTIME || id == CLOCK_PROCESS_CPUTIME_ID || id == CLOCK_THREAD_CPUTIME_ID)
        return -EINVAL;
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return -errno;
    return write_memory(c.args[1], std::span(reinterpret_cast<const uint8_t*>(&ts), sizeof ts));
}

// Fills six fields of 65 bytes, 390 in all. Each takes at most 64 characters, and the zeroed
// record supplies the terminator, so a long sysname is cut short.
int64_t Kernel::sys_uname(Call& c) {
    char record[UTSNAME_FIELD * UTSNAME_FIELDS] = {};
    const std::string fields[UTSNAME_FIELDS] = {options_.sysname, "hostkernel", "0.1", "#1", "x86_64", "(none)"};
    for (size_t i = 0; i < UTSNAME_FIELDS; i++)
        std::memcpy(record + i * UTSNAME_FIELD, fields[i].data(), std::min(fields[i].size(), UTSNAME_FIELD - 1));
    return write_memory(c.args[0], std::span(reinterpret_cast<const uint8_t*>(record), sizeof record));
}

int64_t Kernel::sys_reboot(Call& c) {
    uint32_t magic1 = c.uint_arg(0), magic2 = c.uint_arg(1), cmd = c.uint_arg(2);
    // The first number must match exactly, the second may be any one of the four listed.
    if (magic1 != REBOOT_MAGIC1 || std::find(std::begin(REBOOT_MAGIC2), std::end(REBOOT_MAGIC2), magic2) == std::end(REBOOT_MAGIC2))
        return -EINVAL;
    // Power-off and halt end the run in the same way; other commands, restart among them, are
    // refused.
    if (cmd != REBOOT_CMD_POWER_OFF && cmd != REBOOT_CMD_HALT) return -EINVAL;
    end_run(Outcome::PoweredOff);
    return 0;
}

// These are the host process's own ids, the ones against which the host checks access to the files
// behind the image's descriptors.
int64_t Kernel::sys_getuid(Call&) { return getuid(); }
int64_t Kernel::sys_geteuid(Call&) { return geteuid(); }
int64_t Kernel::sys_getgid(Call&) { return getgid(); }
int64_t Kernel::sys_getegid(Call&) { return getegid(); }

int64_t Kernel::sys_chdir(Call& c) {
    if (!c.path) return -EFAULT;
    Lookup found = fs_.resolve(*c.path, cwd_, true);
    if (found.error < 0) return found.error;
    if (!found.node.is_dir()) return -ENOTDIR;
    // Entering a directory needs search permission, tested with the effective ids on the very
    // directory the walk found, through its descriptor and an empty path. /dev has no host
    // directory behind it and skips this.
    if (found.node.kind == NodeKind::HostDir &&
        syscall(SYS_faccessat2, found.node.fd(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
        return -errno;
    cwd_ = found.node.path;
    return 0;
}

int64_t Kernel::sys_getcwd(Call& c) {
    std::string path = to_string(cwd_);
    uint64_t size = c.args[1];
    // The terminator counts both here and in the result: a path of 4 characters needs a buffer of
    // 5 and returns 5.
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
    // Nothing can be made in /dev: a name already there gives -EEXIST, a new one -EROFS whatever
    // the options say.
    if (where.parent.kind == NodeKind::DevDir) {
        Lookup existing = fs_.resolve(where.name, where.parent.path, false);
        return existing.error == 0 ? -EEXIST : -EROFS;
    }
    if (where.parent.path.empty() && where.name == "dev") return -EEXIST;
    if (options_.read_only) {
        struct stat st {};
        // An existing name is reported as such even on a read-only tree. Links are not followed,
        // so a dangling one counts as existing.
        return fstatat(where.parent.fd(), where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? -EEXIST : -EROFS;
    }
    mode_t mode = static_cast<mode_t>(c.int_arg(2)) & 07777;
    // The host applies its process's umask to this mode: with umask 022, 0777 becomes 0755.
    return mkdirat(where.parent.fd(), where.name.c_str(), mode) == 0 ? 0 : -errno;
}

}  // namespace hk
