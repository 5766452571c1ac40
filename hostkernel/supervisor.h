// hostkernel does each run in a child process and waits for it: whatever the
// image's instructions do to the CPU emulator library, even abort or corrupt it,
// the waiting parent is left to say so, give the terminal its settings back and
// end with the status that tells what happened.
#pragma once

namespace hk {

// Forks. Returns in the child, which goes on to do the run. The parent never
// returns: it waits for the child and exits with the child's status, or with
//  - 126 and a report when the emulator failed while it ran the image's code;
//  - 124 when the child outlives timeout_seconds (0: none) by a grace period;
//  - 128 + N when signal N (hang-up, termination, quit) ended the child;
//  - hostkernel's own crash, re-raised, when hostkernel itself failed.
// Terminal signals sent to the parent alone are passed on to the child.
void supervise_run(double timeout_seconds);

}  // namespace hk
