// The trace files that --trace and --trace-json name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "result.h"
#include "unique_fd.h"

namespace hk {

// A trace file that remembers why its first write failed: stdio keeps only a flag.
class TraceFile {
public:
    TraceFile() = default;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile();

    // "-" is stderr.
    Result<void> open(const std::string& path);

    FILE* stream() const { return stream_; }

    // Whether the trace was written whole, and if not what kept it from it.
    Result<void> check();

private:
    // A stream that writes the file through write_out; nullptr, with errno set, when it cannot.
    FILE* open_file(const std::string& path);
    static ssize_t write_out(void* cookie, const char* data, size_t size);

    std::string path_;
    UniqueFd fd_;
    FILE* stream_ = nullptr;
    int first_errno_ = 0;
};

// Opens the trace files asked for (paths, empty when not asked for), or says why
// one cannot be opened.
Result<void> open_traces(const std::string& text_path, const std::string& json_path, TraceFile& text, TraceFile& json);

}  // namespace hk
