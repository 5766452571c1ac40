/*
 * Turns the raw bytes of a record into text for a trace line or into a member of a JSON object.
 * record_text and record_json choose the decoder by argument kind; fixed-size records are first
 * copied out whole by whole_record, while a listing batch is walked by listing_records, which both
 * forms share. The text forms abridge and the JSON forms give more fields. Nothing is kept between
 * calls, but the names of listing records point into the batch.
 */
#include "observe/record_decoding.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "kernel/dir_entry.h"
#include "observe/json_values.h"
#include "observe/trace.h"

namespace hk {
namespace {

template <class T>
T read_at(std::span<const uint8_t> bytes, size_t at) {
    // The copy makes any offset valid, aligned or not. Nothing checks the range here: the caller
    // must know that at + sizeof(T) bytes are there.
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// A record of type T, when the bytes are exactly one.
template <class T>
std::optional<T> whole_record(std::span<const uint8_t> bytes) {
    // A short or overlong span gives nothing, so no field is read from beyond the bytes or from a
    // record of another layout.
    if (bytes.size() != sizeof(T)) return std::nullopt;
    return read_at<T>(bytes, 0);
}

// A NUL-terminated field of fixed size: the bytes before its NUL.
std::string_view field_text(const char* field, size_t size) {
    // strnlen stops at the field's size if there is no NUL. The view points into the field, so the
    // record must outlive it.
    return {field, strnlen(field, size)};
}

std::string stat_text(const struct stat& st) {
    std::string s = "{st_ino=" + std::to_string(st.st_ino) + ", st_mode=" + file_mode_text(st.st_mode) +
                    ", st_nlink=" + std::to_string(st.st_nlink) + ", st_uid=" + std::to_string(st.st_uid) +
                    ", st_gid=" + std::to_string(st.st_gid);
    // A device node is told by its device numbers, other files by their size, so a line has one or
    // the other.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        s += ", st_rdev=makedev(" + std::to_string(major(st.st_rdev)) + ", " + std::to_string(minor(st.st_rdev)) + ")";
    } else {
        s += ", st_size=" + std::to_string(st.st_size);
    }
    return s + ", ...}";
}

std::string listing_record_text(const ListingRecord& r) {
    std::string s = "{d_ino=" + std::to_string(r.ino);
    // The length is shown only where it is not the one the name needs (a fault rule's).
    if (r.reclen != dirent_length(r.name.size())) s += ", d_reclen=" + std::to_string(r.reclen);
    const char* type = dirent_type_name(r.type);
    // A type without a name is shown as its number, so that an odd value stays visible in the
    // trace.
    s += ", d_type=" + (type ? std::string(type) : std::to_string(r.type));
    return s + ", d_name=" + quoted(r.name) + "}";
}

std::string listing_text(std::span<const uint8_t> batch) {
    // The whole batch is walked although few records are shown, because the count at the end is of
    // all of them: six records give four, then "...", then "6 entries".
    std::vector<ListingRecord> records = listing_records(batch);
    std::string s = "[";
    for (size_t i = 0; i < records.size() && i < ENTRIES_SHOWN; i++)
        s += (i ? ", " : "") + listing_record_text(records[i]);
    if (records.size() > ENTRIES_SHOWN) s += ", ...";
    return s + "] /* " + std::to_string(records.size()) + (records.size() == 1 ? " entry */" : " entries */");
}

std::string timespec_text(const timespec& ts) {
    return "{tv_sec=" + std::to_string(ts.tv_sec) + ", tv_nsec=" + std::to_string(ts.tv_nsec) + "}";
}

std::string utsname_text(const struct utsname& u) {
    return "{sysname=" + quoted(field_text(u.sysname, sizeof u.sysname)) +
           ", nodename=" + quoted(field_text(u.nodename, sizeof u.nodename)) + ", ...}";
}

void stat_json(std::string& out, const struct stat& st) {
    // The three tables fix the order of the keys and whether a value is written as signed or
    // unsigned. Sizes and times are signed, since a time before 1970 is negative.
    const std::pair<const char*, uint64_t> ids[] = {
        {"st_dev", st.st_dev}, {"st_ino", st.st_ino}, {"st_nlink", st.st_nlink}, {"st_mode", st.st_mode}};
    const std::pair<const char*, uint64_t> owners[] = {{"st_uid", st.st_uid}, {"st_gid", st.st_gid}, {"st_rdev", st.st_rdev}};
    const std::pair<const char*, int64_t> sizes_and_times[] = {
        {"st_size", st.st_size},         {"st_blksize", st.st_blksize},         {"st_blocks", st.st_blocks},
        {"st_atime", st.st_atim.tv_sec}, {"st_atime_nsec", st.st_atim.tv_nsec}, {"st_mtime", st.st_mtim.tv_sec},
        {"st_mtime_nsec", st.st_mtim.tv_nsec}, {"st_ctime", st.st_ctim.tv_sec}, {"st_ctime_nsec", st.st_ctim.tv_nsec}};
    // The comma is unconditional, so the object must already have a member. The brace at the end
    // makes json_key leave out the comma before the first key inside.
    out += ",\"stat\":{";
    for (const auto& [key, v] : ids) json_unsigned_member(out, key, v);
    json_string_member(out, "st_mode_name", file_mode_text(st.st_mode));
    for (const auto& [key, v] : owners) json_unsigned_member(out, key, v);
    for (const auto& [key, v] : sizes_and_times) json_signed_member(out, key, v);
    out += '}';
}

void listing_json(std::string& out, std::span<const uint8_t> batch) {
    out += ",\"entries\":[";
    bool first = true;
    // Unlike the text form, this writes every record the walk finds, with no limit.
    for (const ListingRecord& r : listing_records(batch)) {
        // Commas between array elements are written by hand, as json_key looks after members
        // alone. Ending in a brace keeps d_ino free of a comma.
        out += first ? "{" : ",{";
        first = false;
        json_unsigned_member(out, "d_ino", r.ino);
        json_signed_member(out, "d_off", r.off);
        json_unsigned_member(out, "d_reclen", r.reclen);
        json_unsigned_member(out, "d_type", r.type);
        // The number is always there; the name is left out where the type has none.
        if (const char* type = dirent_type_name(r.type)) json_string_member(out, "d_type_name", type);
        json_string_member(out, "d_name", r.name);
        out += '}';
    }
    out += ']';
}

void timespec_json(std::string& out, const timespec& ts) {
    out += ",\"timespec\":{";
    json_signed_member(out, "tv_sec", ts.tv_sec);
    json_signed_member(out, "tv_nsec", ts.tv_nsec);
    out += '}';
}

void utsname_json(std::string& out, const struct utsname& u) {
    const std::pair<const char*, const char*> fields[] = {{"sysname", u.sysname}, {"nodename", u.nodename},
                                                          {"release", u.release}, {"version", u.version},
                                                          {"machine", u.machine}, {"domainname", u.domainname}};
    out += ",\"utsname\":{";
    // The loop sees a pointer, whose sizeof would be that of the pointer, so the array size comes
    // from sysname; on Linux the six fields have the same length.
    for (const auto& [key, field] : fields) json_string_member(out, key, field_text(field, sizeof u.sysname));
    out += '}';
}

}  // namespace

// The names are views into the batch, so it must outlive the records returned.
std::vector<ListingRecord> listing_records(std::span<const uint8_t> batch) {
    std::vector<ListingRecord> records;
    // A record is read only if all its bytes before the name fit. A shorter remainder at the end
    // is dropped, and an empty batch gives no records.
    for (size_t at = 0; at + DIRENT_NAME_AT <= batch.size();) {
        ListingRecord r;
        r.ino = read_at<uint64_t>(batch, at + DIRENT_INO_AT);
        r.off = read_at<int64_t>(batch, at + DIRENT_OFF_AT);
        r.reclen = read_at<uint16_t>(batch, at + DIRENT_RECLEN_AT);
        r.type = batch[at + DIRENT_TYPE_AT];
        // The name ends at its NUL, within the record, or within the batch where
        // the record's length is not one.
        bool leads_on = r.reclen > DIRENT_NAME_AT && at + r.reclen <= batch.size();
        // Either way the end is not before the start of the name, so the length computed below
        // cannot wrap around.
        size_t end = leads_on ? at + r.reclen : batch.size();
        const char* name = reinterpret_cast<const char*>(batch.data() + at + DIRENT_NAME_AT);
        r.name = field_text(name, end - at - DIRENT_NAME_AT);
        records.push_back(r);
        // A record that leads nowhere is still listed, then the walk stops; a length of 0 would
        // otherwise repeat it forever. In a batch of 48 bytes, a first length of 24 leads to
        // offset 24; if the length there is 0, that record's name may run to byte 48 and it is the
        // last.
        if (!leads_on) break;
        at += r.reclen;
    }
    return records;
}

std::string file_mode_text(uint32_t mode) {
    static constexpr struct {
        uint32_t type;
        const char* name;
    } TYPES[] = {{S_IFREG, "S_IFREG"}, {S_IFDIR, "S_IFDIR"}, {S_IFLNK, "S_IFLNK"}, {S_IFCHR, "S_IFCHR"},
                 {S_IFBLK, "S_IFBLK"}, {S_IFIFO, "S_IFIFO"}, {S_IFSOCK, "S_IFSOCK"}};
    char octal[16];
    for (const auto& t : TYPES) {
        // The whole type field is compared, because the types share bits: S_IFBLK contains the
        // bits of both S_IFCHR and S_IFDIR.
        if ((mode & S_IFMT) != t.type) continue;
        // The width of 4 pads small modes with zeros: 0040755 gives S_IFDIR|0755, and a regular
        // file with mode 7 gives S_IFREG|0007.
        std::snprintf(octal, sizeof octal, "|%#04o", mode & ~S_IFMT);
        return t.name + std::string(octal);
    }
    std::snprintf(octal, sizeof octal, "%#o", mode);
    return octal;
}

// Callers must handle null: the text form falls back to the number, the JSON form leaves the name
// out.
const char* dirent_type_name(uint8_t type) {
    switch (type) {
        case DT_UNKNOWN: return "DT_UNKNOWN";
        case DT_FIFO: return "DT_FIFO";
        case DT_CHR: return "DT_CHR";
        case DT_DIR: return "DT_DIR";
        case DT_BLK: return "DT_BLK";
        case DT_REG: return "DT_REG";
        case DT_LNK: return "DT_LNK";
        case DT_SOCK: return "DT_SOCK";
        case DT_WHT: return "DT_WHT";
    }
    return nullptr;
}

std::optional<std::string> record_text(Arg kind, std::span<const uint8_t> bytes) {
    switch (kind) {
        case Arg::OutStat:
            if (auto st = whole_record<struct stat>(bytes)) return stat_text(*st);
            return std::nullopt;
        case Arg::OutRecords: return listing_text(bytes);
        case Arg::OutTimespec:
            if (auto ts = whole_record<timespec>(bytes)) return timespec_text(*ts);
            return std::nullopt;
        case Arg::OutUtsname:
            if (auto u = whole_record<struct utsname>(bytes)) return utsname_text(*u);
            return std::nullopt;
        default: return std::nullopt;
    }
}

// Where the bytes do not fit the kind, nothing at all is appended, so the caller's line remains
// valid JSON.
void record_json(std::string& out, Arg kind, std::span<const uint8_t> bytes) {
    switch (kind) {
        case Arg::OutStat:
            if (auto st = whole_record<struct stat>(bytes)) stat_json(out, *st);
            return;
        case Arg::OutRecords: listing_json(out, bytes); return;
        case Arg::OutTimespec:
            if (auto ts = whole_record<timespec>(bytes)) timespec_json(out, *ts);
            return;
        case Arg::OutUtsname:
            if (auto u = whole_record<struct utsname>(bytes)) utsname_json(out, *u);
            return;
        default: return;
    }
}

}  // namespace hk
