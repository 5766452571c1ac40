// tools/stack_bound: the deepest chain of a call graph, and the refusals that keep
// the build from trusting a bound it cannot prove.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

// What one run of the tool left behind: its exit status, or -1 if it did not exit normally, and
// its stdout and stderr together, followed by "bound=N" when it wrote a bound file.
struct Result {
    int status;
    std::string out;
};

// A call graph in GCC's -fcallgraph-info form: nodes "name bytes qualifier", edges "from to".
std::string graph(const std::vector<std::tuple<std::string, int, std::string>>& nodes,
                  const std::vector<std::pair<std::string, std::string>>& edges) {
    // Titles carry the prefix "x.o:" while labels start with the bare name, so the tool has to
    // follow edges by title but find its root by name. The doubled backslash puts a backslash and
    // an n into the label, not a line break.
    std::string s = "graph: { title: \"x.o\"\n";
    for (const auto& [name, bytes, qualifier] : nodes)
        s += "node: { title: \"x.o:" + name + "\" label: \"" + name + "\\nx.cpp:1:1\\n" + std::to_string(bytes) +
             " bytes (" + qualifier + ")\" }\n";
    for (const auto& [from, to] : edges)
        s += "edge: { sourcename: \"x.o:" + from + "\" targetname: \"x.o:" + to + "\" label: \"x.cpp:2:2\" }\n";
    return s + "}\n";
}

// Runs the tool on ci in a folder of its own, so that a bound file can only come from this run.
// The output is read before dir goes out of scope and removes it.
Result bound(const std::string& ci, int budget) {
    test::TempDir dir;
    dir.file("g.ci", ci);
    std::string command = STACK_BOUND " --root main --budget " + std::to_string(budget) + " --out " + dir.str() +
                          "/bound " + dir.str() + "/g.ci >" + dir.str() + "/out 2>&1";
    int raw = std::system(command.c_str());
    std::ifstream out(dir.path() / "out");
    std::stringstream text;
    text << out.rdbuf();
    std::ifstream b(dir.path() / "bound");
    std::string value;
    b >> value;
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str() + (value.empty() ? "" : "bound=" + value)};
}

TEST(StackBound, AddsTheDeepestChainFromTheRoot) {
    // The chain through b costs 100 + 70 + 10 = 180, against 160 through a and 110 for main
    // calling c directly. Adding up every frame would give 230, so 180 shows that only the deepest
    // chain counts.
    Result r = bound(graph({{"main", 100, "static"}, {"a", 50, "static"}, {"b", 70, "static"}, {"c", 10, "static"}},
                           {{"main", "a"}, {"main", "b"}, {"a", "c"}, {"b", "c"}, {"main", "c"}}),
                     1000);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("stack bound: 180 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bound=180"), std::string::npos) << r.out;
}

TEST(StackBound, RefusesWhatItCannotProve) {
    const std::pair<std::string, std::string> cases[] = {
        {graph({{"main", 100, "static"}, {"a", 50, "static"}}, {{"main", "a"}, {"a", "main"}}), "recursion: main a main"},
        {graph({{"main", 100, "static"}, {"a", 50, "dynamic"}}, {{"main", "a"}}), "a has a dynamic frame"},
        {graph({{"main", 100, "static"}}, {{"main", "elsewhere"}}), "x.o:elsewhere, whose stack use is unknown"},
        {graph({{"start", 100, "static"}}, {}), "no function main"},
    };
    // The budget of 1000 is far above every frame sum here, so status 1 cannot come from exceeding
    // it; the message then shows which refusal took place.
    for (const auto& [ci, reason] : cases) {
        Result r = bound(ci, 1000);
        EXPECT_EQ(r.status, 1) << reason;
        EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
    }
}

TEST(StackBound, FailsPastTheBudget) {
    // The chain needs 100 + 50 = 150 bytes, one more than the budget, the smallest excess that
    // must fail; the tool accepts a bound equal to its budget.
    Result r = bound(graph({{"main", 100, "static"}, {"a", 50, "static"}}, {{"main", "a"}}), 149);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("150 bytes is over the budget of 149"), std::string::npos) << r.out;
}

}  // namespace
