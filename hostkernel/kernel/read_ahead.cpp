#include "kernel/read_ahead.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace hk {
namespace {

// Every descriptor that holds a lease, as its number + 1 (0: a free place), so that
// the handler can give them all up: a signal that arrives while another is pending
// is merged with it and does not say which lease broke. One that finds no place is
// read call by call.
constexpr size_t LEASE_SLOTS = 256;
std::atomic<int> leased_fds[LEASE_SLOTS];
std::atomic<uint64_t> lease_breaks{0};

// Counted first, given up after: whoever waits for the lease goes on only once every
// block read under it is stale.
void let_go_of_leases() {
    int saved = errno;
    lease_breaks.fetch_add(1);
    for (auto& slot : leased_fds) {
        int v = slot.load();
        if (v > 0) fcntl(v - 1, F_SETLEASE, F_UNLCK);
    }
    errno = saved;
}

// Where an arrival of the lease signals that is no lease break goes.
std::atomic<void (*)(int, siginfo_t*, void*)> outside_handler{nullptr};

// Linux tells of a break by the lease signal with si_code POLL_MSG, a code that
// no process can send to another; when it cannot queue that signal, by a plain
// SIGIO of its own (SI_KERNEL). A real-time signal is queued, never merged, so a
// break and a signal of the same number sent from outside each arrive.
bool is_lease_break(int sig, const siginfo_t* info) {
    return sig == SIGIO ? info->si_code == SI_KERNEL : info->si_code == POLL_MSG;
}

void on_lease_signal(int sig, siginfo_t* info, void* context) {
    if (is_lease_break(sig, info)) {
        let_go_of_leases();
        return;
    }
    if (auto other = outside_handler.load()) other(sig, info, context);
}

// SA_RESTART: a host call that a break interrupts goes on as if it had not come.
void install_break_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_lease_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(lease_signal(), &sa, nullptr);
        sigaction(SIGIO, &sa, nullptr);
    });
}

// The file systems on which every change of a file's data is made by this host's
// own kernel, for a writer whose open breaks the lease: local disks and memory.
// Anything else (FUSE, NFS, CIFS, 9p, Ceph, overlayfs and other stacked ones, whose
// lower files change beneath them) may change with no local writer at all.
constexpr unsigned long LOCAL_FILE_SYSTEMS[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xCA451A4E,  // bcachefs
    0xF2F52010,  // f2fs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x3434,      // nilfs2
    0x2FC12FC1,  // zfs
    0x4D44,      // vfat, msdos
    0x2011BAB0,  // exfat
    0x7366746E,  // ntfs3
    0x482B,      // hfsplus
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0x9660,      // iso9660
    0x15013346,  // udf
    0x73717368,  // squashfs
    0xE0F5E1E2,  // erofs
};

bool on_local_file_system(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    auto type = static_cast<unsigned long>(fs.f_type);
    return std::find(std::begin(LOCAL_FILE_SYSTEMS), std::end(LOCAL_FILE_SYSTEMS), type) !=
           std::end(LOCAL_FILE_SYSTEMS);
}

bool take_slot(int fd, ReadAhead& ra) {
    for (size_t i = 0; i < LEASE_SLOTS; i++) {
        int free = 0;
        if (leased_fds[i].compare_exchange_strong(free, fd + 1)) {
            ra.slot = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

void give_up_slot(ReadAhead& ra) {
    if (ra.slot >= 0) leased_fds[ra.slot].store(0);
    ra.slot = -1;
}

// The lease has held since the block was read: nobody can have changed the file.
bool fresh(const ReadAhead& ra) { return ra.slot >= 0 && ra.breaks == lease_breaks.load(); }

// The descriptor's lease, taken again after a break; false (for good) on a file
// system that is not local or when the host refuses it. The place in the table
// comes first, so that the handler can give up a lease from the moment it exists.
bool hold_lease(int fd, ReadAhead& ra) {
    if (ra.refused) return false;
    if (fresh(ra)) return true;
    install_break_handler();
    if (ra.slot < 0 && (!on_local_file_system(fd) || !take_slot(fd, ra))) {
        ra.refused = true;
        return false;
    }
    uint64_t before = lease_breaks.load();
    if (fcntl(fd, F_SETSIG, lease_signal()) != 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        give_up_slot(ra);
        ra.refused = true;
        return false;
    }
    ra.breaks = before;
    ra.at_end = false;
    return true;
}

// The unread bytes of the block that fit in out.
size_t take(ReadAhead& ra, std::span<uint8_t> out) {
    size_t n = std::min(out.size(), ra.block.size() - ra.next);
    std::memcpy(out.data(), ra.block.data() + ra.next, n);
    ra.next += n;
    return n;
}

// The next block from the host's position; its bytes, 0 at the end, or a negated errno.
int64_t refill(int fd, ReadAhead& ra) {
    ra.block.resize(READ_AHEAD_BLOCK);
    ra.next = 0;
    ssize_t n = ::read(fd, ra.block.data(), READ_AHEAD_BLOCK);
    ra.block.resize(n < 0 ? 0 : static_cast<size_t>(n));
    if (n < 0) return -errno;
    ra.at_end = static_cast<size_t>(n) < READ_AHEAD_BLOCK;  // a regular file reads short only at its end
    return n;
}

// What a read that has moved done bytes answers for a host result: an error only
// when nothing was moved, as read(2).
int64_t moved_or(size_t done, int64_t host) { return done > 0 ? static_cast<int64_t>(done) : host; }

}  // namespace

ReadAhead::~ReadAhead() { give_up_slot(*this); }

void give_up_leases() { let_go_of_leases(); }

void handle_lease_signals(void (*other)(int, siginfo_t*, void*)) {
    outside_handler.store(other);
    install_break_handler();
}

// The first real-time signal: glibc keeps the two below it for itself.
int lease_signal() { return SIGRTMIN; }

int settle_position(int fd, ReadAhead& ra) {
    size_t unread = ra.block.size() - ra.next;
    ra.block.clear();
    ra.next = 0;
    ra.at_end = false;
    if (unread == 0) return 0;
    return ::lseek(fd, -static_cast<off_t>(unread), SEEK_CUR) < 0 ? -errno : 0;
}

int64_t read_ahead(int fd, ReadAhead& ra, std::span<uint8_t> out) {
    size_t done = 0;
    if (fresh(ra)) {
        done = take(ra, out);
    } else if (int rc = settle_position(fd, ra); rc < 0) {
        return rc;
    }
    while (done < out.size()) {
        if (fresh(ra) && ra.at_end) break;  // the end that the last block found still stands
        std::span<uint8_t> rest = out.subspan(done);
        if (rest.size() >= READ_AHEAD_BLOCK || !hold_lease(fd, ra)) {
            ssize_t n = ::read(fd, rest.data(), rest.size());
            return n < 0 ? moved_or(done, -errno) : static_cast<int64_t>(done + static_cast<size_t>(n));
        }
        int64_t n = refill(fd, ra);
        if (n <= 0) return moved_or(done, n);
        done += take(ra, rest);
    }
    return static_cast<int64_t>(done);
}

}  // namespace hk
