// The image's root file system: a host folder as "/", with the device file system
// (kernel/devfs.h) at /dev. Every path is resolved here, one component at a time, relative to held
// descriptors (a bounded number of them, however deep the path): ".." never
// climbs above the root, symbolic links are followed inside the root, and no host
// path outside the root can be named. A relative path starts at a held folder (the
// working folder, a folder the image has open) and costs its own components only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/devfs.h"
#include "result.h"
#include "unique_fd.h"

namespace hk {

enum class NodeKind { HostDir, HostOther, DevDir, Device };

// A canonical path below the root: no ".", "..", links or empty components.
using VirtualPath = std::vector<std::string>;

std::string to_string(const VirtualPath& path);

struct Node {
    NodeKind kind = NodeKind::HostDir;
    Device device = Device::None;
    UniqueFd owned;     // O_PATH descriptor of a host node, when the walk opened one
    int borrowed = -1;  // held elsewhere: the root's, or the folder's that a relative walk started at
    std::optional<struct stat> st;  // a final node examined by name, without a descriptor
    bool is_root = false;
    std::string name;   // its component, while the walk holds it
    VirtualPath path;   // its whole path, in what a lookup returns

    int fd() const { return owned.valid() ? owned.get() : borrowed; }
    bool is_dir() const { return kind == NodeKind::HostDir || kind == NodeKind::DevDir; }
};

// A node that borrows held's descriptor: a walk starts at it while held stays.
Node lend(const Node& held);

// A node, or a negated errno.
struct Lookup {
    int error = 0;
    bool is_link = false;  // the node is a symbolic link that was not followed
    Node node;
};

// Where a held folder is now, as the host tells it: its path inside the root, and
// whether it has been removed. A folder the host moved out of the root is -ENOENT.
struct Place {
    int error = 0;
    VirtualPath path;
    bool removed = false;
    bool by_names = false;  // the host could not tell: the folder is looked up again by its path
};

// The parent directory of a path's last component, for creation.
struct ParentLookup {
    int error = 0;
    Node parent;
    std::string name;
};

constexpr int MAX_LINK_FOLLOWS = 40;

// The host folder that is to be "/", as an O_PATH descriptor; refused where it
// cannot be opened or is no folder, and where the caller may not enter it (search)
// or list it (read), for then every path of the image would fail with EACCES.
Result<UniqueFd> open_root_folder(const std::string& path);

class RootFs {
public:
    // root_fd: an O_PATH or O_RDONLY descriptor of the host folder that is "/".
    explicit RootFs(UniqueFd root_fd);

    // Resolves path, relative ones from the held folder `from` (a node that a
    // lookup gave, or root()), where the host has it now. follow_last: follow a
    // final link. want_fd: the final host node gets a descriptor (to open it);
    // without, it is only examined, which costs one host call instead of three.
    Lookup resolve_at(const Node& from, std::string_view path, bool follow_last, bool want_fd = true) const;
    ParentLookup resolve_parent_at(const Node& from, std::string_view path) const;
    // The same with relative paths from the folder that base names, looked up again
    // by its names.
    Lookup resolve(std::string_view path, const VirtualPath& base, bool follow_last, bool want_fd = true) const;
    ParentLookup resolve_parent(std::string_view path, const VirtualPath& base) const;
    // Where the held folder is now. A host folder whose place the host cannot tell
    // (its host path longer than a page) is taken to be at its own path.
    Place locate(const Node& folder) const;
    Node root() const;
    // Host lookups by name so far (components walked, folders opened again): what
    // the walks have cost.
    size_t host_lookups() const { return lookups_; }
    // Fills a Linux x86-64 stat record for a resolved node.
    int stat(const Node& node, struct stat& out) const;

private:
    struct Walk;
    // The path of the walk's top folder, and that folder with it.
    static VirtualPath names(const Walk& w);
    static Node take_top(Walk& w);
    // A walk of path from the root, or from `from` when it is relative.
    int begin(Walk& w, const Node& from, std::string_view path) const;
    int walk(Walk& w) const;
    // The top folder's descriptor, opened again when ".." climbed to a folder that gave it up.
    int hold_top(Walk& w) const;
    int reopen_top(Walk& w) const;
    // "..": the walk's folder before this one; one that gave up its descriptor is
    // reached from the deeper one's when the host has it where the walk's names say.
    void climb(Walk& w) const;
    Lookup child(const Node& dir, const std::string& name, bool need_fd) const;

    UniqueFd root_;
    mutable size_t lookups_ = 0;
};

}  // namespace hk
