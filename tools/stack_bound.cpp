// stack_bound: proves that an image's stack need is bounded and computes it.
//
// Reads the call graph GCC writes with -fcallgraph-info=su (one .ci file per
// link-time unit), refuses any function whose frame is not static, any call to a
// function of unknown stack use (an indirect call, or code the graph does not
// describe) and any recursion, and prints the deepest chain from the root.
//
//   stack_bound --root main --budget BYTES [--start BYTES] [--out FILE] FILE.ci...
//
// --start adds what the entry code uses before it calls the root (the return
// address that _start's call pushes is part of the root's own frame size).
// Exit status: 0 within budget, 1 over budget or not provable, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Function {
    std::string name;
    long bytes = 0;
    std::string qualifier;
    std::vector<std::string> callees;  // titles
};

struct Graph {
    std::map<std::string, Function> functions;  // by title
    std::vector<std::pair<std::string, std::string>> calls;
};

// The quoted value that follows prefix at position at of line, with at moved past its
// closing quote; nothing unless line has exactly prefix there. Values hold no quotes.
std::optional<std::string> quoted_after(const std::string& line, size_t& at, std::string_view prefix) {
    if (line.compare(at, prefix.size(), prefix) != 0) return std::nullopt;
    size_t start = at + prefix.size(), end = line.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    at = end + 1;
    return line.substr(start, end - start);
}

// A node's label, "NAME\nFILE:LINE:COL\nBYTES bytes (QUALIFIER)..." with the line
// breaks written as backslash and n, into the function's name, size and qualifier.
std::optional<Function> function_of_label(const std::string& label) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t next = label.find("\\n", at);
        parts.push_back(label.substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + 2;
    }
    if (parts[0].find('\\') != std::string::npos) return std::nullopt;
    for (size_t i = 2; i < parts.size(); i++) {
        const std::string& part = parts[i];
        size_t digits = part.find_first_not_of("0123456789");
        constexpr std::string_view unit = " bytes (";
        if (digits == 0 || digits == std::string::npos || part.compare(digits, unit.size(), unit) != 0) continue;
        size_t close = part.find(')', digits + unit.size());
        if (close == std::string::npos) continue;
        Function f;
        f.name = parts[0];
        f.bytes = std::stol(part.substr(0, digits));
        f.qualifier = part.substr(digits + unit.size(), close - digits - unit.size());
        return f;
    }
    return std::nullopt;
}

// A node line: its title and function; nothing for any other line.
std::optional<std::pair<std::string, Function>> node_of(const std::string& line) {
    size_t at = 0;
    auto title = quoted_after(line, at, "node: { title: \"");
    if (!title || title->empty()) return std::nullopt;
    auto label = quoted_after(line, at, " label: \"");
    if (!label) return std::nullopt;
    auto f = function_of_label(*label);
    if (!f) return std::nullopt;
    return std::pair{*title, *f};
}

// An edge line: the caller's title and the callee's; nothing for any other line.
std::optional<std::pair<std::string, std::string>> edge_of(const std::string& line) {
    size_t at = 0;
    auto from = quoted_after(line, at, "edge: { sourcename: \"");
    if (!from || from->empty()) return std::nullopt;
    auto to = quoted_after(line, at, " targetname: \"");
    if (!to || to->empty()) return std::nullopt;
    return std::pair{*from, *to};
}

bool read_graph(const std::string& path, Graph& graph, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (auto node = node_of(line)) {
            graph.functions[node->first] = node->second;
        } else if (auto edge = edge_of(line)) {
            graph.calls.push_back(*edge);
        } else if (line.rfind("node:", 0) == 0) {
            error = "a function without stack information: " + line;
            return false;
        }
    }
    return true;
}

struct Search {
    const Graph& graph;
    std::map<std::string, long> deepest;       // title -> bytes of its deepest chain
    std::map<std::string, std::string> next;   // title -> callee on that chain
    std::set<std::string> on_path;
    std::vector<std::string> path;
    std::string error;

    std::optional<long> depth(const std::string& title) {
        if (auto it = deepest.find(title); it != deepest.end()) return it->second;
        auto f = graph.functions.find(title);
        if (f == graph.functions.end()) {
            error = "a call to " + title + ", whose stack use is unknown (an indirect call or foreign code)";
            return std::nullopt;
        }
        if (f->second.qualifier != "static") {
            error = f->second.name + " has a " + f->second.qualifier + " frame";
            return std::nullopt;
        }
        if (on_path.count(title)) {
            error = "recursion:";
            for (const auto& t : path) error += " " + graph.functions.at(t).name;
            error += " " + f->second.name;
            return std::nullopt;
        }
        on_path.insert(title);
        path.push_back(title);
        long below = 0;
        for (const auto& callee : f->second.callees) {
            auto d = depth(callee);
            if (!d) return std::nullopt;
            if (*d > below) {
                below = *d;
                next[title] = callee;
            }
        }
        path.pop_back();
        on_path.erase(title);
        return deepest[title] = f->second.bytes + below;
    }
};

int usage() {
    std::fprintf(stderr, "usage: stack_bound --root NAME --budget BYTES [--start BYTES] [--out FILE] FILE.ci...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, out;
    long budget = -1, start = 0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--root" || a == "--budget" || a == "--start" || a == "--out") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--root") root = v;
            if (a == "--budget") budget = std::atol(v.c_str());
            if (a == "--start") start = std::atol(v.c_str());
            if (a == "--out") out = v;
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    if (root.empty() || budget < 0 || files.empty()) return usage();

    Graph graph;
    std::string error;
    for (const auto& f : files) {
        if (!read_graph(f, graph, error)) {
            std::fprintf(stderr, "stack_bound: %s\n", error.c_str());
            return 1;
        }
    }
    for (const auto& [from, to] : graph.calls) {
        auto f = graph.functions.find(from);
        if (f != graph.functions.end()) f->second.callees.push_back(to);
    }
    std::string root_title;
    for (const auto& [title, f] : graph.functions)
        if (f.name == root) root_title = title;
    if (root_title.empty()) {
        std::fprintf(stderr, "stack_bound: no function %s in the call graph\n", root.c_str());
        return 1;
    }
    Search search{graph, {}, {}, {}, {}, {}};
    auto depth = search.depth(root_title);
    if (!depth) {
        std::fprintf(stderr, "stack_bound: cannot prove a bound: %s\n", search.error.c_str());
        return 1;
    }
    long bound = *depth + start;
    std::printf("stack bound: %ld bytes (budget %ld), deepest chain:\n", bound, budget);
    for (std::string t = root_title;; t = search.next[t]) {
        const Function& f = graph.functions.at(t);
        std::printf("  %6ld  %s\n", f.bytes, f.name.c_str());
        if (!search.next.count(t)) break;
    }
    if (!out.empty()) std::ofstream(out) << bound << "\n";
    if (bound > budget) {
        std::fprintf(stderr, "stack_bound: %ld bytes is over the budget of %ld\n", bound, budget);
        return 1;
    }
    return 0;
}
