// Defence in depth, once a run is set up (root, image, trace files, random source
// and console open): hostkernel can then open new files only below the root, in
// the ways the services need (Landlock), and make only the host calls that it
// makes from then on (a seccomp allow-list; any other call ends hostkernel with
// SIGSYS). Neither can be undone, so the command line confines the child process
// that does the run, never a test's process.
#pragma once

#include <string>
#include <vector>

#include "host/seccomp_filter.h"

namespace hk {

struct Confinement {
    bool files = false;  // Landlock holds new file access below the root
    bool calls = false;  // the seccomp allow-list is in force
    std::string files_why_not;

    // One line for --stats.
    std::string text() const;
};

bool host_has_landlock();
// Whether the host's Landlock also keeps signals inside the domain.
bool host_scopes_signals();
// File access below root_fd: reading files and folders, and making folders
// unless read_only; no network; signals only to processes started after it.
Confinement confine_files(int root_fd, bool read_only);
// The host calls of a run, on either engine, and the started engine's own.
bool confine_calls(const std::vector<AllowedCall>& engine_calls);

}  // namespace hk
