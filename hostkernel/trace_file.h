// The files that --trace, --trace-json, --summary and --stats-json name.
#pragma once

#include <sys/types.h>

#include <array>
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

    // "-" is stderr; kind names the file in messages.
    Result<void> open(const std::string& path, const char* kind = "trace file");

    FILE* stream() const { return stream_; }

    // Whether the trace was written whole, and if not what kept it from it.
    Result<void> check();

private:
    // A stream that writes the file through write_out; nullptr, with errno set, when it cannot.
    FILE* open_file(const std::string& path);
    static ssize_t write_out(void* cookie, const char* data, size_t size);

    std::string path_;
    const char* kind_ = "trace file";
    UniqueFd fd_;
    FILE* stream_ = nullptr;
    int first_errno_ = 0;
};

// A run's output files, each open where it was asked for.
struct OutputFiles {
    TraceFile text, json, summary, stats_json;

    // Opens those asked for (paths, empty when not asked for), or says why one cannot be opened.
    Result<void> open(const std::string& text_path, const std::string& json_path, const std::string& summary_path,
                      const std::string& stats_json_path);
    std::array<TraceFile*, 4> all() { return {&text, &json, &summary, &stats_json}; }
};

}  // namespace hk
