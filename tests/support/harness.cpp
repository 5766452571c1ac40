#include "harness.h"

#include <stdlib.h>

#include <cstdlib>

#include <fstream>
#include <stdexcept>

namespace test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Paths stay inside the folder: a leading '/' would otherwise replace it.
static fs::path inside(const fs::path& dir, const std::string& rel) {
    if (rel.empty() || rel[0] == '/') throw std::invalid_argument("not a relative path: " + rel);
    return dir / rel;
}

void TempDir::file(const std::string& rel, const std::string& content) const {
    fs::path p = inside(path_, rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

void TempDir::dir(const std::string& rel) const { fs::create_directories(inside(path_, rel)); }

void TempDir::link(const std::string& rel, const std::string& target) const {
    fs::path p = inside(path_, rel);
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
}

std::vector<hk::TraceRecord> Run::calls(const std::string& name) const {
    std::vector<hk::TraceRecord> out;
    for (const auto& r : trace)
        if (r.name == name) out.push_back(r);
    return out;
}

Run run_image(const std::string& image, const std::string& root, std::vector<std::string> input,
              const RunOptions& options) {
    hk::ScriptSource source(std::move(input));
    hk::StringSink sink;
    Run run;
    hk::RunConfig config;
    config.image = image;
    config.engine = engine_under_test();
    config.track_stack = options.track_stack;
    config.root = root;
    config.console_mode = options.mode;
    config.input = &source;
    config.output = &sink;
    config.read_only = options.read_only;
    config.strict = options.strict;
    config.check_descriptors = options.check_descriptors;
    config.random_source = options.random_source;
    config.seed = options.seed;
    config.timeout_seconds = options.timeout_seconds;
    config.records = &run.trace;
    config.report = nullptr;
    for (const auto& text : options.faults) {
        hk::FaultRule rule;
        std::string error;
        if (!hk::parse_fault_rule(text, rule, error)) throw std::runtime_error("bad rule " + text + ": " + error);
        config.faults.push_back(std::move(rule));
    }
    run.result = hk::run(config);
    run.output = std::move(sink.text);
    return run;
}

Run run_shell(const std::string& root, std::vector<std::string> input, const RunOptions& options) {
    return run_image(shell_image(), root, std::move(input), options);
}

std::string shell_image() { return SHELL_IMAGE; }

hk::EngineKind engine_under_test() {
    const char* e = std::getenv("VESK_ENGINE");
    return e && std::string(e) == "emulated" ? hk::EngineKind::Emulated : hk::EngineKind::Native;
}

const char* engine_name() { return engine_under_test() == hk::EngineKind::Emulated ? "emulated" : "native"; }
std::string probe_image() { return PROBE_IMAGE; }
std::string hostile_image() { return HOSTILE_IMAGE; }

}  // namespace test
