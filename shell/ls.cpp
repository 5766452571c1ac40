// ls: flags, operands, entry lines and directory enumeration.
#include "sh.h"

namespace {

constexpr usize DIRENT_BUFFER_SIZE = 1024;
constexpr usize CHILD_PATH_SIZE = 256;

// The type is a field, not a set of flags: S_IFBLK (0x6000) contains the S_IFDIR bit (0x4000), so
// the whole field must be masked out and compared.
i32 is_directory(const kernel_stat& st) { return (st.st_mode & S_IFMT) == S_IFDIR; }

i32 stat_path(const char* path, kernel_stat* st) {
    return static_cast<i32>(newfstatat(AT_FDCWD, path, st, 0));
}

// The record length, read byte by byte: records are not trusted to be aligned.
usize record_length(const u8* record) {
    // Low byte first: bytes 0x18, 0x00 give 24.
    return static_cast<usize>(record[DIRENT_RECLEN_OFFSET]) |
           static_cast<usize>(record[DIRENT_RECLEN_OFFSET + 1]) << 8;
}

// A record is usable when it lies within the batch and its name ends inside it.
// The kernel's data is read, never trusted to stay in bounds.
usize usable_record_length(const u8* batch, usize offset, usize batch_size) {
    // The fixed head and at least one name byte must fit. This test also keeps batch_size - offset
    // below from wrapping.
    if (offset + DIRENT_NAME_OFFSET + 1 > batch_size) return 0;
    usize reclen = record_length(batch + offset);
    // The minimum of 20 makes name_room at least 1 and guarantees that the caller's offset moves
    // forward with each usable record.
    if (reclen < DIRENT_NAME_OFFSET + 1 || reclen > batch_size - offset) return 0;
    usize name_room = reclen - DIRENT_NAME_OFFSET;
    const char* name = reinterpret_cast<const char*>(batch + offset + DIRENT_NAME_OFFSET);
    // A result equal to name_room means there is no terminator inside the record, so the name
    // could not be printed as a string.
    if (strnlen(name, name_room) == name_room) return 0;
    return reclen;
}

// A short listing needs only the name and makes no stat call. A long one needs a path that
// includes dir, because stat_path resolves relative names against the current directory, not
// against the directory being listed.
void list_entry(const char* dir, const char* name, const ls_options* opts) {
    if (!opts->long_listing) {
        write_str(name);
        write_str("\n");
        return;
    }
    char child[CHILD_PATH_SIZE];
    if (ls_build_child_path(dir, name, child, CHILD_PATH_SIZE) != 0) {
        write_status("ls path too long", -1);
        return;
    }
    ls_list_file(child, name, opts);
}

// Lists one operand that was examined successfully.
void list_operand(const char* operand, const kernel_stat& st, i32 operand_count, const ls_options* opts) {
    if (!is_directory(st)) {
        ls_list_file(operand, operand, opts);
        return;
    }
    // The heading appears only when several operands were given, to tell their listings apart.
    if (operand_count > 1) {
        write_str(operand);
        write_str(":\n");
    }
    ls_list_directory(operand, opts);
}

}  // namespace

// Clears opts, then reads flag words from argv[1] on; letters may be combined, as in "-lh". On
// success *next is the index of the first operand, or argc if there is none. On an unsupported
// letter it prints a message and returns -1 with *next unchanged.
i32 ls_parse_options(i32 argc, char** argv, ls_options* opts, i32* next) {
    if (!opts || !next) return -1;
    opts->all = 0;
    opts->almost_all = 0;
    opts->long_listing = 0;
    opts->human_sizes = 0;
    i32 i = 1;
    while (i < argc) {
        const char* a = argv[i];
        // A lone "-" is an operand, not a flag word, and the first operand ends the flags: in "ls
        // dir -l", "-l" is taken as a path.
        if (!a || a[0] != '-' || a[1] == 0) break;
        // "--" is skipped and ends the flags, so a name that starts with '-' can follow it.
        if (a[1] == '-' && a[2] == 0) {
            i++;
            break;
        }
        for (const char* p = a + 1; *p; p++) {
            if (*p == 'a') {
                opts->all = 1;
            } else if (*p == 'A') {
                opts->almost_all = 1;
            } else if (*p == 'l') {
                opts->long_listing = 1;
            } else if (*p == 'h') {
                opts->human_sizes = 1;
            } else {
                write_str("ls: unsupported flag -");
                write_char(*p);
                write_str("\n");
                return -1;
            }
        }
        i++;
    }
    *next = i;
    return 0;
}

void cmd_ls(i32 argc, char** argv) {
    ls_options opts;
    i32 next = 0;
    if (ls_parse_options(argc, argv, &opts, &next) != 0) return;
    // Counts operands before any is examined, so one that fails still counts: "ls missing dir"
    // prints the "dir:" heading.
    i32 operand_count = argc - next > 0 ? argc - next : 1;
    kernel_stat st;
    if (next >= argc) {
        i32 rc = stat_path(".", &st);
        if (rc < 0) {
            write_status("ls stat failed", rc);
            return;
        }
        if (is_directory(st)) {
            ls_list_directory(".", &opts);
        } else {
            ls_list_file(".", ".", &opts);
        }
        return;
    }
    for (i32 i = next; i < argc; i++) {
        i32 rc = stat_path(argv[i], &st);
        if (rc < 0) {
            write_status("ls stat failed", rc);
            // A failed operand does not stop the others; it also skips the separating blank line
            // below.
            continue;
        }
        list_operand(argv[i], st, operand_count, &opts);
        if (operand_count > 1 && i != argc - 1) write_str("\n");
    }
}

// path is what gets examined, name is what gets printed: an entry of a directory is looked up by
// its joined path but shown by its bare name.
i32 ls_list_file(const char* path, const char* name, const ls_options* opts) {
    kernel_stat st;
    i32 rc = stat_path(path, &st);
    if (rc < 0) {
        write_status("ls stat failed", rc);
        return rc;
    }
    if (opts->long_listing) {
        ls_write_long_line(name, &st, opts);
    } else {
        write_str(name);
        write_str("\n");
    }
    return 0;
}

void ls_write_long_line(const char* name, const kernel_stat* st, const ls_options* opts) {
    ls_write_mode(st->st_mode);
    write_char(' ');
    write_ulong(st->st_uid);
    write_char(' ');
    write_ulong(st->st_gid);
    write_char(' ');
    // A negative size is shown as 0; cast directly to u64 it would print as a huge number.
    ls_write_size(st->st_size < 0 ? 0 : static_cast<u64>(st->st_size), opts->human_sizes);
    write_char(' ');
    write_str(name);
    write_str("\n");
}

void ls_write_mode(u32 mode) {
    write_char(ls_mode_type_char(mode));
    ls_write_perm_bit(mode, 0400, 'r');
    ls_write_perm_bit(mode, 0200, 'w');
    ls_write_perm_bit(mode, 0100, 'x');
    ls_write_perm_bit(mode, 040, 'r');
    ls_write_perm_bit(mode, 020, 'w');
    ls_write_perm_bit(mode, 010, 'x');
    ls_write_perm_bit(mode, 04, 'r');
    ls_write_perm_bit(mode, 02, 'w');
    ls_write_perm_bit(mode, 01, 'x');
}

// Types other than directory, character device and block device share '-' with regular files.
char ls_mode_type_char(u32 mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return 'd';
        case S_IFCHR:
            return 'c';
        case S_IFBLK:
            return 'b';
        default:
            return '-';
    }
}

void ls_write_perm_bit(u32 mode, u32 bit, char letter) { write_char((mode & bit) ? letter : '-'); }

// Units of 1024, truncating; the unit stops at P however large the size.
void ls_write_size(u64 size, i32 human) {
    if (!human) {
        write_ulong(size);
        return;
    }
    static constexpr char suffixes[6] = {'B', 'K', 'M', 'G', 'T', 'P'};
    usize unit = 0;
    // 1023 stays "1023B", 1024 becomes "1K" and 1536 also "1K". The bound of 5 keeps unit within
    // the six suffixes.
    while (size > 1023 && unit < 5) {
        size >>= 10;
        unit++;
    }
    write_ulong(size);
    write_char(suffixes[unit]);
}

// Returns 0 at the end of the directory, or the negative result of the failed open or read.
// Entries are printed in the order the kernel gives them, batch by batch, without sorting.
i32 ls_list_directory(const char* path, const ls_options* opts) {
    i32 fd = static_cast<i32>(openat(AT_FDCWD, path, 0, 0));
    if (fd < 0) {
        write_status("ls open failed", fd);
        return fd;
    }
    u8 batch[DIRENT_BUFFER_SIZE];
    for (;;) {
        i32 n = static_cast<i32>(getdents64(fd, batch, DIRENT_BUFFER_SIZE));
        if (n < 0) {
            write_status("ls read failed", n);
            close(fd);
            return n;
        }
        if (n == 0) {
            close(fd);
            return 0;
        }
        usize offset = 0;
        while (offset < static_cast<usize>(n)) {
            usize reclen = usable_record_length(batch, offset, static_cast<usize>(n));
            // An unusable record gives no reliable length to step over, so the rest of this batch
            // is dropped and the outer loop asks for the next one.
            if (reclen == 0) break;
            const char* name = reinterpret_cast<const char*>(batch + offset + DIRENT_NAME_OFFSET);
            if (ls_should_print_name(name, opts)) list_entry(path, name, opts);
            offset += reclen;
        }
    }
}

// all is tested first, so it wins when both -a and -A are given; -A alone shows hidden names
// except "." and "..".
i32 ls_should_print_name(const char* name, const ls_options* opts) {
    if (!name || !opts) return 0;
    if (opts->all) return 1;
    if (name[0] != '.') return 1;
    if (opts->almost_all && !is_dot_or_dotdot(name)) return 1;
    return 0;
}

i32 is_dot_or_dotdot(const char* name) {
    if (!name || name[0] != '.') return 0;
    // Each byte is read only after the one before it proved not to be the terminator. "..." and
    // ".x" do not match.
    return name[1] == 0 || (name[1] == '.' && name[2] == 0);
}

// The size test always counts a separator byte, even when dir ends in '/'.
i32 ls_build_child_path(const char* dir, const char* name, char* out, usize cap) {
    if (!dir || !name || !out || cap <= 1) return -1;
    // Both lengths are capped at cap, and a length that reaches it is refused, so the sums below
    // stay small and each accepted string has its terminator within cap bytes.
    usize dlen = strnlen(dir, cap);
    usize nlen = strnlen(name, cap);
    if (dlen == 0 || nlen == 0 || dlen >= cap || nlen >= cap) return -1;
    // The root already is the separator, so only '/', the name and the terminator need room: nlen
    // + 2 bytes.
    if (dlen == 1 && dir[0] == '/') {
        if (cap < nlen + 2) return -1;
        out[0] = '/';
        memcpy(out + 1, name, nlen + 1);
        return 0;
    }
    if (cap < dlen + nlen + 2) return -1;
    memcpy(out, dir, dlen);
    usize at = dlen;
    if (dir[dlen - 1] != '/') out[at++] = '/';
    // nlen + 1 brings the terminator along. "/tmp" and "a" need 4 + 1 + 2 = 7 bytes and give
    // "/tmp/a".
    memcpy(out + at, name, nlen + 1);
    return 0;
}
