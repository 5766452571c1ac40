#include "kernel/root_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hk {
namespace {

constexpr size_t LINK_TARGET_MAX = 4096;
// The deepest folders of a walk that keep their descriptors: ".." climbs within
// them at no cost, below them the walk opens its folder again from the root. A
// walk holds at most this many host descriptors (and two while it reopens),
// however deep the path.
constexpr size_t HELD_LEVELS = 8;

// Components in order; "." is kept because "file/." must fail with ENOTDIR.
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

void push_reversed(std::vector<std::string>& pending, std::vector<std::string> parts) {
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

// What /proc adds to the path of a node that has been removed.
constexpr std::string_view REMOVED_MARK = " (deleted)";

// The host's path of a descriptor, as /proc tells it.
int host_path(int fd, std::string& out) {
    char buf[LINK_TARGET_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlinkat(AT_FDCWD, self.c_str(), buf, sizeof buf);
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) == sizeof buf) return -ENAMETOOLONG;
    out.assign(buf, static_cast<size_t>(n));
    return 0;
}

// A removed folder has no links left; one whose own name ends in the mark has.
bool is_removed(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// The components of a host path below the host path of the root, when it is there.
std::optional<std::vector<std::string>> below(std::string_view root, std::string_view path) {
    if (root == "/") root = "";
    if (!path.starts_with(root)) return std::nullopt;
    std::string_view rest = path.substr(root.size());
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    return split(rest);
}

// Where the host has the folder of fd, against the root's folder: false when the
// host cannot tell (a host path longer than a page).
bool host_place(int root_fd, int fd, Place& out) {
    std::string root, here;
    if (host_path(root_fd, root) < 0 || host_path(fd, here) < 0) return false;
    out.removed = here.ends_with(REMOVED_MARK) && is_removed(fd);
    if (out.removed) here.resize(here.size() - REMOVED_MARK.size());
    auto inside = below(root, here);
    if (inside)
        out.path = std::move(*inside);
    else
        out.error = -ENOENT;
    return true;
}

// The target of a link: through its own descriptor, or by name in its folder.
int read_link(const Node& link, int dir_fd, const std::string& name, std::string& target) {
    char buf[LINK_TARGET_MAX];
    ssize_t n = link.owned.valid() ? readlinkat(link.fd(), "", buf, sizeof buf)
                                   : readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
    if (n < 0) return -errno;
    if (n == 0) return -ENOENT;
    target.assign(buf, static_cast<size_t>(n));
    return 0;
}

// A folder of a walk known by its name alone, until it is opened again. The root's
// "dev" is the device file system's.
Node by_name(bool below_root, std::string name) {
    Node n;
    n.kind = devfs::is_mount(below_root, name) ? NodeKind::DevDir : NodeKind::HostDir;
    n.name = std::move(name);
    return n;
}

}  // namespace

std::string to_string(const VirtualPath& path) {
    if (path.empty()) return "/";
    std::string s;
    for (const auto& part : path) s += "/" + part;
    return s;
}

Node lend(const Node& held) {
    Node n;
    n.kind = held.kind;
    n.is_root = held.is_root;
    n.borrowed = held.fd();
    n.path = held.path;
    return n;
}

struct RootFs::Walk {
    // stack[0] is the root; only the HELD_LEVELS deepest host folders keep their
    // descriptors, the others their names. A walk from a held folder starts with
    // the root and that folder: the folders between are `above`, by their names
    // (the root's child first), and enter the stack one by one as ".." climbs.
    std::vector<Node> stack;
    VirtualPath above;
    std::vector<std::string> pending;   // components still to walk, next at the back
    bool follow_last = true;
    bool leave_last = false;            // the last component stays unresolved
    bool must_be_dir = false;           // a trailing '/'
    bool want_fd_last = true;           // the final node needs a descriptor
    std::string last_name;
    int links = 0;
};

// "." from the folder asks for a search of it; opening it for reading, a read too.
Result<UniqueFd> open_root_folder(const std::string& path) {
    UniqueFd root(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return Error{"cannot open root folder " + path + ": " + std::strerror(errno)};
    if (UniqueFd entered(openat(root.get(), ".", O_PATH | O_CLOEXEC)); !entered.valid())
        return Error{"cannot enter root folder " + path + ": " + std::strerror(errno)};
    if (UniqueFd listed(openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !listed.valid())
        return Error{"cannot list root folder " + path + ": " + std::strerror(errno)};
    return root;
}

RootFs::RootFs(UniqueFd root_fd) : root_(std::move(root_fd)) {}

Node RootFs::root() const {
    Node n;
    n.kind = NodeKind::HostDir;
    n.borrowed = root_.get();
    n.is_root = true;
    return n;
}

Lookup RootFs::child(const Node& dir, const std::string& name, bool need_fd) const {
    Lookup r;
    r.node.name = name;
    lookups_++;
    if (dir.kind == NodeKind::DevDir) {
        r.node.kind = NodeKind::Device;
        r.node.device = devfs::find(name);
        if (r.node.device == Device::None) r.error = -ENOENT;
        return r;
    }
    if (devfs::is_mount(dir.is_root, name)) {
        r.node.kind = NodeKind::DevDir;
        return r;
    }
    if (name.size() > 255) {
        r.error = -ENAMETOOLONG;
        return r;
    }
    struct stat st {};
    if (!need_fd) {
        if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            r.error = -errno;
            return r;
        }
        r.node.st = st;
    } else {
        // Most components are folders: one open tells so without a stat.
        int folder = openat(dir.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            r.node.owned = UniqueFd(folder);
            r.node.kind = NodeKind::HostDir;
            return r;
        }
        if (errno != ENOTDIR) {
            r.error = -errno;
            return r;
        }
        int fd = openat(dir.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            r.error = -errno;
            return r;
        }
        r.node.owned = UniqueFd(fd);
        if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) {
            r.error = -errno;
            return r;
        }
    }
    r.node.kind = S_ISDIR(st.st_mode) ? NodeKind::HostDir : NodeKind::HostOther;
    r.is_link = S_ISLNK(st.st_mode);  // the caller decides whether to follow it
    return r;
}

namespace {
// A deeper node on the walk; the folder that leaves the held levels gives up its descriptor.
void push(std::vector<Node>& stack, Node node) {
    stack.push_back(std::move(node));
    if (stack.size() > HELD_LEVELS + 1) stack[stack.size() - 1 - HELD_LEVELS].owned.reset();
}

// A host folder whose descriptor was given up ("..", climbing below the held levels).
bool needs_reopening(const Node& n) { return n.kind == NodeKind::HostDir && !n.is_root && n.fd() < 0 && !n.st; }
}  // namespace

// The top folder opened again by its names, one component at a time from the
// root, each without following links: a folder moved on the host meanwhile gives
// an error or another folder inside the root, never one outside it. The deepest
// levels keep their descriptors again.
int RootFs::reopen_top(Walk& w) const {
    size_t named = w.above.size();
    size_t top = named + w.stack.size() - 1;
    size_t keep_from = std::max(top >= HELD_LEVELS ? top + 1 - HELD_LEVELS : 1, named + 1);
    UniqueFd passing;  // a level below the held ones, open only to reach the next
    int dir = root_.get();
    for (size_t i = 1; i <= top; i++) {
        const std::string& name = i <= named ? w.above[i - 1] : w.stack[i - named].name;
        lookups_++;
        int fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -errno;
        if (i >= keep_from)
            w.stack[i - named].owned.reset(fd);
        else
            passing.reset(fd);
        dir = fd;
    }
    return 0;
}

VirtualPath RootFs::names(const Walk& w) {
    VirtualPath path = w.above;
    path.reserve(w.above.size() + w.stack.size() - 1);
    for (size_t i = 1; i < w.stack.size(); i++) path.push_back(w.stack[i].name);
    return path;
}

int RootFs::hold_top(Walk& w) const { return needs_reopening(w.stack.back()) ? reopen_top(w) : 0; }

// The host's ".." of the deeper folder is taken only where its path is the walk's
// names of the parent, so it is the folder that opening those names again would
// give: one host call and two looks at /proc instead of one call per level.
void RootFs::climb(Walk& w) const {
    if (w.stack.size() <= 1) return;
    Node gone = std::move(w.stack.back());
    w.stack.pop_back();
    if (w.stack.size() == 1 && !w.above.empty()) {
        std::string name = std::move(w.above.back());
        w.above.pop_back();
        w.stack.push_back(by_name(w.above.empty(), std::move(name)));
    }
    Node& parent = w.stack.back();
    if (!needs_reopening(parent) || gone.kind != NodeKind::HostDir || gone.fd() < 0) return;
    lookups_++;
    UniqueFd up(openat(gone.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return;
    Place there;
    if (!host_place(root_.get(), up.get(), there) || there.error < 0 || there.removed) return;
    if (there.path != names(w)) return;
    parent.owned = std::move(up);
}

Place RootFs::locate(const Node& folder) const {
    Place p;
    if (folder.is_root) return p;
    if (folder.kind == NodeKind::DevDir) {
        p.path = {std::string(devfs::MOUNT_NAME)};
        return p;
    }
    if (folder.fd() < 0 || !host_place(root_.get(), folder.fd(), p)) {
        p.path = folder.path;
        p.by_names = true;
    }
    return p;
}

int RootFs::walk(Walk& w) const {
    while (!w.pending.empty()) {
        std::string name = std::move(w.pending.back());
        w.pending.pop_back();
        bool last = w.pending.empty();
        if (!w.stack.back().is_dir()) return -ENOTDIR;
        if (last && w.leave_last) {
            w.last_name = name;
            return hold_top(w);
        }
        if (name == ".") continue;
        if (name == "..") {
            climb(w);
            continue;
        }
        if (int rc = hold_top(w); rc < 0) return rc;
        const Node& top = w.stack.back();
        Lookup c = child(top, name, !last || w.want_fd_last);
        if (c.error < 0) return c.error;
        if (c.is_link) {
            if (last && !w.follow_last && !w.must_be_dir) {
                push(w.stack, std::move(c.node));
                continue;
            }
            if (++w.links > MAX_LINK_FOLLOWS) return -ELOOP;
            std::string target;
            if (int rc = read_link(c.node, top.fd(), name, target); rc < 0) return rc;
            if (target[0] == '/') {
                w.stack.resize(1);
                w.above.clear();
            }
            push_reversed(w.pending, split(target));
            continue;
        }
        push(w.stack, std::move(c.node));
    }
    if (w.must_be_dir && !w.stack.back().is_dir()) return -ENOTDIR;
    return hold_top(w);
}

Node RootFs::take_top(Walk& w) {
    VirtualPath path = names(w);
    Node top = std::move(w.stack.back());
    top.path = std::move(path);
    return top;
}

namespace {
// A held folder known by its path alone.
Node by_path(const VirtualPath& path) {
    Node n;
    n.is_root = path.empty();
    n.path = path;
    return n;
}
}  // namespace

// A relative path starts where the host has the folder now: the folders above it
// by their names, the folder itself through its descriptor.
int RootFs::begin(Walk& w, const Node& from, std::string_view path) const {
    w.stack.push_back(root());
    push_reversed(w.pending, split(path));
    if (path[0] == '/') return 0;
    Place here = locate(from);
    if (here.error < 0) return here.error;
    if (here.path.empty()) return 0;
    w.stack.push_back(by_name(here.path.size() == 1, std::move(here.path.back())));
    here.path.pop_back();
    w.above = std::move(here.path);
    if (!here.by_names && from.kind == NodeKind::HostDir) w.stack.back().borrowed = from.fd();
    return 0;
}

Lookup RootFs::resolve_at(const Node& from, std::string_view path, bool follow_last, bool want_fd) const {
    Lookup r;
    if (path.empty()) {
        r.error = -ENOENT;
        return r;
    }
    Walk w;
    w.follow_last = follow_last;
    w.want_fd_last = want_fd;
    w.must_be_dir = path.back() == '/';
    r.error = begin(w, from, path);
    if (r.error == 0) r.error = walk(w);
    if (r.error == 0) r.node = take_top(w);
    return r;
}

ParentLookup RootFs::resolve_parent_at(const Node& from, std::string_view path) const {
    ParentLookup r;
    if (path.empty()) {
        r.error = -ENOENT;
        return r;
    }
    Walk w;
    w.leave_last = true;
    r.error = begin(w, from, path);
    if (r.error != 0) return r;
    if (w.pending.empty()) {  // the root itself
        r.error = -EEXIST;
        return r;
    }
    r.error = walk(w);
    if (r.error != 0) return r;
    if (w.last_name == "." || w.last_name == "..") {
        r.error = -EEXIST;
        return r;
    }
    r.name = w.last_name;
    r.parent = take_top(w);
    return r;
}

Lookup RootFs::resolve(std::string_view path, const VirtualPath& base, bool follow_last, bool want_fd) const {
    return resolve_at(by_path(base), path, follow_last, want_fd);
}

ParentLookup RootFs::resolve_parent(std::string_view path, const VirtualPath& base) const {
    return resolve_parent_at(by_path(base), path);
}

int RootFs::stat(const Node& node, struct stat& out) const {
    switch (node.kind) {
        case NodeKind::HostDir:
        case NodeKind::HostOther:
            if (node.st) {
                out = *node.st;
                return 0;
            }
            std::memset(&out, 0, sizeof out);
            return fstatat(node.fd(), "", &out, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
        case NodeKind::DevDir: devfs::stat_folder(out); return 0;
        case NodeKind::Device: devfs::stat_device(node.device, out); return 0;
    }
    return -EINVAL;
}

}  // namespace hk
