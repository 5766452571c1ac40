// The image's file systems: a host folder as "/", a small device file system at
// /dev. Every path is resolved here, one component at a time, relative to held
// descriptors (a bounded number of them, however deep the path): ".." never
// climbs above the root, symbolic links are followed inside the root, and no host
// path outside the root can be named.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace hk {

enum class NodeKind { HostDir, HostOther, DevDir, Device };
enum class Device { None, Null, Zero, Random, Urandom };

// A canonical path below the root: no ".", "..", links or empty components.
using VirtualPath = std::vector<std::string>;

std::string to_string(const VirtualPath& path);

struct Node {
    NodeKind kind = NodeKind::HostDir;
    Device device = Device::None;
    UniqueFd owned;     // O_PATH descriptor of a host node, when the walk opened one
    int borrowed = -1;  // the root's descriptor, held by PathWalk
    std::optional<struct stat> st;  // a final node examined by name, without a descriptor
    bool is_root = false;
    std::string name;   // its component, while the walk holds it
    VirtualPath path;   // its whole path, in what a lookup returns

    int fd() const { return owned.valid() ? owned.get() : borrowed; }
    bool is_dir() const { return kind == NodeKind::HostDir || kind == NodeKind::DevDir; }
};

// A node, or a negated errno.
struct Lookup {
    int error = 0;
    bool is_link = false;  // the node is a symbolic link that was not followed
    Node node;
};

// The parent directory of a path's last component, for creation.
struct ParentLookup {
    int error = 0;
    Node parent;
    std::string name;
};

constexpr int MAX_LINK_FOLLOWS = 40;

class PathWalk {
public:
    // root_fd: an O_PATH or O_RDONLY descriptor of the host folder that is "/".
    explicit PathWalk(UniqueFd root_fd);

    // Resolves path, relative ones from base. follow_last: follow a final link.
    // want_fd: the final host node gets a descriptor (to open it); without, it is
    // only examined, which costs one host call instead of three.
    Lookup resolve(std::string_view path, const VirtualPath& base, bool follow_last, bool want_fd = true) const;
    ParentLookup resolve_parent(std::string_view path, const VirtualPath& base) const;
    // The host folder that is "/".
    int root_fd() const { return root_.get(); }
    // Fills a Linux x86-64 stat record for a resolved node.
    int stat(const Node& node, struct stat& out) const;

private:
    struct Walk;
    // A walk of path from the root, or from base when it is relative.
    Walk begin(std::string_view path, const VirtualPath& base) const;
    int walk(Walk& w) const;
    // The top folder's descriptor, opened again when ".." climbed to a folder that gave it up.
    int hold_top(Walk& w) const;
    int reopen_top(Walk& w) const;
    Lookup child(const Node& dir, const std::string& name, bool need_fd) const;
    Node root_node() const;

    UniqueFd root_;
};

const char* device_name(Device d);

}  // namespace hk
