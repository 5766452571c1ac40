// The stack the shell needs stays within the bound that tools/stack_bound proved.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"

namespace {

long proved_bound() {
    std::ifstream in(BUILD_DIR "/sh.stack");
    long bound = 0;
    in >> bound;
    return bound;
}

TEST(StackBound, TheDeepestChainALongListingStaysWithinTheProvedBound) {
    long bound = proved_bound();
    ASSERT_GT(bound, 1024 + 256 + 2 * 144) << "the bound holds the record buffer, the path buffer and two stat records";
    test::TempDir root;
    for (int i = 0; i < 40; i++) root.file("folder/entry-" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
    hk::RunConfig options = test::config();
    options.track_stack = true;
    test::Run run =
        test::run_shell(root.str(), {"ls -l -h folder\n", "ls -la /\n", "cat folder/entry-9\n", "pwd\n"}, options);
    ASSERT_EQ(run.result.outcome, hk::Outcome::HangUp);
    const hk::RunStats& stats = run.result.stats;
    uint64_t deepest = stats.deepest_trap();
    EXPECT_GT(deepest, 1024u + 256u);  // the listing really went deep
    EXPECT_LE(deepest, static_cast<uint64_t>(bound));
    // The emulated engine sees every access: no byte below the bound is ever touched.
    if (test::engine_under_test() == hk::EngineKind::Emulated) {
        ASSERT_NE(stats.deepest_touch, 0u);
        EXPECT_GT(stats.initial_sp - stats.deepest_touch, 1024u + 256u);
        EXPECT_LE(stats.initial_sp - stats.deepest_touch, static_cast<uint64_t>(bound));
    }
}

}  // namespace
