// A FUSE file system for the tests: the host folder FOLDER served read-only at
// MOUNTPOINT, every read answered from FOLDER's file as it is at that moment, as
// the server of a network file system answers. A change made in FOLDER has no
// writer on the mount, so no lease taken there breaks for it.
//
//   backed_fs FOLDER MOUNTPOINT [FUSE OPTIONS...]
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string g_folder;

std::string in_folder(const char* path) { return g_folder + path; }

// Nothing cached: every lookup, attribute and read reaches the server.
void* on_init(fuse_conn_info*, fuse_config* config) {
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
    return lstat(in_folder(path).c_str(), st) == 0 ? 0 : -errno;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* dir = opendir(in_folder(path).c_str());
    if (!dir) return -errno;
    while (dirent* e = readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = DTTOIF(e->d_type);
        fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    closedir(dir);
    return 0;
}

// The folder's file stays the descriptor's, as a file replaced under its name does.
int on_open(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    int fd = open(in_folder(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int on_release(const char*, fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: backed_fs FOLDER MOUNTPOINT [FUSE OPTIONS...]\n", stderr);
        return 2;
    }
    g_folder = argv[1];
    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.read = on_read;
    ops.release = on_release;
    std::vector<char*> args = {argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
