// Reading ahead of the image's small reads of a host file: one host read of a
// block serves the reads that follow, for as long as the file cannot have
// changed on the host.
//
// What the image sees is what it would see without it, as on Linux: a read after
// a host write, truncation or growth of the file gives the new bytes or the new
// end, and the position is the image's alone. That holds without a host call per
// read through a read lease on the descriptor (F_SETLEASE): Linux makes anyone who
// opens the file for writing, or truncates it, wait until the holder has given the
// lease up, and tells the holder by a signal. Its handler counts the break and
// gives up every lease at once; a block read before the count changed is never
// served after it. A lease covers only the writers of this host, so a file is read
// ahead only on a local disk or memory file system; on any other (FUSE, NFS, CIFS,
// 9p: their data can change where no local writer opens it), and where the file
// cannot be leased (not a regular file, open for writing elsewhere, another's
// without CAP_LEASE, leases off), it is read call by call.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hk {

constexpr size_t READ_AHEAD_BLOCK = 64 * 1024;

struct ReadAhead {
    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();  // gives up its place in the table of leased descriptors

    std::vector<uint8_t> block;  // the host's bytes from the image's position on
    size_t next = 0;             // the first of them the image has not had
    bool at_end = false;         // the block ends where the file did
    uint64_t breaks = 0;         // the count of lease breaks when the lease was taken
    int slot = -1;               // its place in the table, once leased
    bool refused = false;        // no lease: read call by call
};

// A read of a host file at the descriptor's position: whole reads of the block
// where it is leased, the host's own read otherwise. Answers as read(2) does.
int64_t read_ahead(int fd, ReadAhead& ra, std::span<uint8_t> out);
// Lets go of every lease, every block read under one stale from now on: before the
// process stops, so that no host writer waits for it. Async-signal-safe.
void give_up_leases();
// Installs the handler of the signals that tell of a lease's break now rather than
// at the first lease: the lease signal (lease_signal(), a real-time one) and SIGIO,
// which Linux sends instead when too many signals are queued. Any other arrival of
// either, sent from outside (kill, sigqueue), goes to `other`, which may be null.
void handle_lease_signals(void (*other)(int, siginfo_t*, void*));
// The signal by which Linux tells of a lease's break (F_SETSIG).
int lease_signal();
// The host descriptor's position put back at the image's and the block dropped,
// before anything else uses the position (a seek). 0 or a negated errno.
int settle_position(int fd, ReadAhead& ra);

}  // namespace hk
