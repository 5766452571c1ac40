// The trace files that --trace and --trace-json name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "unique_fd.h"

namespace hk {

// A trace file that remembers why its first write failed: stdio keeps only a flag.
class TraceFile {
public:
    TraceFile() = default;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile();

    // "-" is stderr. The reason it cannot be opened, or "" when it is open.
    std::string open(const std::string& path);

    FILE* stream() const { return stream_; }

    // What kept the trace from being written whole, or "" when nothing did.
    std::string check();

private:
    // A stream that writes the file through write_out; nullptr, with errno set, when it cannot.
    FILE* open_file(const std::string& path);
    static ssize_t write_out(void* cookie, const char* data, size_t size);

    std::string path_;
    UniqueFd fd_;
    FILE* stream_ = nullptr;
    int first_errno_ = 0;
};

// Opens the trace files asked for (paths, empty when not asked for): why one cannot
// be opened, or "" when all are.
std::string open_traces(const std::string& text_path, const std::string& json_path, TraceFile& text, TraceFile& json);

}  // namespace hk
