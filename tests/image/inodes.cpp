// The inodes image: lists each folder named on its command line and examines every
// name it lists, relative to the folder's descriptor and without following a final
// link, as `ls -ai` does. One line per record, "FOLDER NAME D_INO ST_INO", after one
// for the descriptor itself, "FOLDER (descriptor) - ST_INO"; a call that fails
// prints its negated error in place of the number. Ends with _exit(0).
#include "../../shell/sh.h"

namespace {

constexpr i32 O_DIRECTORY = 0200000, AT_SYMLINK_NOFOLLOW = 0x100, AT_EMPTY_PATH = 0x1000;
constexpr usize LISTING_BYTES = 512;

// The head of Linux x86-64's stat record: the rest is not read.
struct stat_record {
    u64 st_dev;
    u64 st_ino;
    u8 rest[128];
};
static_assert(sizeof(stat_record) == 144, "stat record is 144 bytes");

// linux_dirent64: d_ino at 0, d_reclen at 16, the name at 19.
u64 load_u64(const u8* p) {
    u64 v = 0;
    memcpy(&v, p, sizeof v);
    return v;
}
u16 load_u16(const u8* p) {
    u16 v = 0;
    memcpy(&v, p, sizeof v);
    return v;
}

void write_result(i64 rc, u64 value) {
    if (rc < 0)
        write_long(rc);
    else
        write_ulong(value);
}

void write_line(const char* folder, const char* name, const char* listed, i64 rc, u64 ino) {
    write_str(folder);
    write_str(" ");
    write_str(name);
    write_str(" ");
    write_str(listed);
    write_str(" ");
    write_result(rc, ino);
    write_str("\n");
}

void examine(i32 dir, const char* folder, const u8* record) {
    const char* name = reinterpret_cast<const char*>(record + DIRENT_NAME_OFFSET);
    stat_record st{};
    i64 rc = newfstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
    write_str(folder);
    write_str(" ");
    write_str(name);
    write_str(" ");
    write_ulong(load_u64(record));
    write_str(" ");
    write_result(rc, st.st_ino);
    write_str("\n");
}

void list(const char* folder) {
    i64 fd = openat(AT_FDCWD, folder, O_DIRECTORY, 0);
    if (fd < 0) {
        write_line(folder, "(descriptor)", "-", fd, 0);
        return;
    }
    i32 dir = static_cast<i32>(fd);
    stat_record self{};
    i64 rc = newfstatat(dir, "", &self, AT_EMPTY_PATH);
    write_line(folder, "(descriptor)", "-", rc, self.st_ino);
    alignas(8) u8 records[LISTING_BYTES];
    i64 n;
    while ((n = getdents64(dir, records, sizeof records)) > 0) {
        for (i64 at = 0; at < n; at += load_u16(records + at + DIRENT_RECLEN_OFFSET)) examine(dir, folder, records + at);
    }
    if (n < 0) write_line(folder, "(listing)", "-", n, 0);
    close(dir);
}

}  // namespace

int main(int argc, char** argv, char**) {
    for (i32 i = 1; i < argc; i++) list(argv[i]);
    _exit(0);
}
