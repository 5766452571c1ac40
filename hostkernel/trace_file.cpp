/*
 * Writes output files through stdio streams whose cookie callback does the real writing, so that
 * check() can report the errno of the first failure. Each stream holds its TraceFile's address, so
 * the object must stay put while open. The path "-" means stderr, which is neither closed nor
 * checked here.
 */
#include "trace_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>

#include "host/write_all.h"

namespace hk {

TraceFile::~TraceFile() {
    // Closing flushes through write_out, so fd_ must still be open: members are destroyed only
    // after this body.
    if (stream_ && stream_ != stderr) std::fclose(stream_);
}

Result<void> TraceFile::open(const std::string& path, const char* kind) {
    path_ = path;
    kind_ = kind;
    stream_ = path == "-" ? stderr : open_file(path);
    if (!stream_) return Error{std::string("cannot open ") + kind + " " + path + ": " + std::strerror(errno)};
    std::setvbuf(stream_, nullptr, _IOLBF, 0);
    return {};
}

Result<void> TraceFile::check() {
    if (!stream_ || stream_ == stderr) return {};
    // The flush pushes out what is still buffered; ferror catches an earlier failure that a later
    // good flush would hide.
    if (std::fflush(stream_) == 0 && !std::ferror(stream_)) return {};
    std::string message = std::string("cannot write ") + kind_ + " " + path_;
    return Error{first_errno_ ? message + ": " + std::strerror(first_errno_) : message};
}

FILE* TraceFile::open_file(const std::string& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid()) return nullptr;
    // No close callback: the descriptor stays owned by fd_.
    return fopencookie(this, "w", {nullptr, write_out, nullptr, nullptr});
}

// A short write keeps the first reason: stdio tells only that one failed.
ssize_t TraceFile::write_out(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<TraceFile*>(cookie);
    size_t done = write_all(self->fd_.get(), std::string_view(data, size));
    if (done < size && !self->first_errno_) self->first_errno_ = errno;
    return static_cast<ssize_t>(done);
}

Result<void> OutputFiles::open(const std::string& text_path, const std::string& json_path,
                               const std::string& summary_path, const std::string& stats_json_path) {
    const std::tuple<const std::string&, TraceFile&, const char*> asked[] = {
        {text_path, text, "trace file"},
        {json_path, json, "trace file"},
        {summary_path, summary, "summary file"},
        {stats_json_path, stats_json, "stats file"}};
    // Stops at the first failure; files already opened stay open until destroyed.
    for (const auto& [path, file, kind] : asked)
        if (!path.empty())
            if (Result<void> opened = file.open(path, kind); !opened) return opened;
    return {};
}

}  // namespace hk
