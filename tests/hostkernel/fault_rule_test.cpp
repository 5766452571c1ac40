// Fault rules: the grammar, refusals that say what is wrong, and occurrence selection.
#include <gtest/gtest.h>

#include "observe/injection.h"
#include "abi/call.h"
#include "abi/service_table.h"

namespace {

TEST(FaultRule, ParsesSelectorsAndActions) {
    hk::FaultRule r;
    std::string error;
    ASSERT_TRUE(hk::parse_fault_rule("read,getdents64:fd=3:when=2..4:max=16", r, error)) << error;
    EXPECT_EQ(r.services, (std::vector<uint32_t>{0, 6}));
    EXPECT_EQ(r.fd, 3);
    EXPECT_EQ(r.when_first, 2u);
    EXPECT_EQ(r.when_last, 4u);
    EXPECT_EQ(r.max, 16u);

    ASSERT_TRUE(hk::parse_fault_rule("openat:path=/etc:error=EACCES", r, error)) << error;
    EXPECT_EQ(r.path, "/etc");
    EXPECT_EQ(r.retval, -13);
    ASSERT_TRUE(hk::parse_fault_rule("mkdir:error=30", r, error)) << error;
    EXPECT_EQ(r.services, (std::vector<uint32_t>{34}));
    ASSERT_TRUE(hk::parse_fault_rule("getpid:retval=-9223372036854775808", r, error)) << error;
    EXPECT_EQ(r.retval, INT64_MIN);
    ASSERT_TRUE(hk::parse_fault_rule("newfstatat:size=0x1000000000000000:mode=020644:uid=4294967295", r, error))
        << error;
    EXPECT_EQ(r.st_size, 0x1000000000000000LL);
    EXPECT_EQ(r.st_mode, 020644u);
    EXPECT_EQ(r.st_uid, 4294967295u);
    ASSERT_TRUE(hk::parse_fault_rule("getdents64:record=2:reclen=0", r, error)) << error;
    ASSERT_TRUE(hk::parse_fault_rule("getdents64:record=1:noterm", r, error)) << error;
    ASSERT_TRUE(hk::parse_fault_rule("read:when=3+:eof", r, error)) << error;
}

TEST(FaultRule, RefusesMalformedRulesWithAReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "no service"},
        {"frobnicate:error=EIO", "unknown service 'frobnicate'"},
        {"read", "no action"},
        {"read:error=ENOTANERROR", "unknown error"},
        {"read:when=0:eof", "bad occurrence"},
        {"read:when=5..2:eof", "bad occurrence"},
        {"read:fd=x:eof", "bad descriptor"},
        {"read:colour=red", "unknown field 'colour'"},
        {"read:bogus", "not KEY=VALUE"},
        {"openat:max=3", "max= does not apply to openat"},
        {"read:size=3", "does not apply to read"},
        {"getdents64:reclen=0", "record=K goes with"},
        {"read:eof:error=EIO", "cannot be combined"},
        {"all:max=1", "needs named services"},
    };
    for (const auto& [text, reason] : cases) {
        hk::FaultRule r;
        std::string error;
        EXPECT_FALSE(hk::parse_fault_rule(text, r, error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    }
}

TEST(FaultRule, WhenPicksOccurrencesOfMatchingCallsOnly) {
    struct Case {
        const char* when;
        std::vector<int> picked;  // of calls 1..8 on fd 3
    };
    const Case cases[] = {
        {"when=3", {3}}, {"when=6+", {6, 7, 8}}, {"when=2+3", {2, 5, 8}}, {"when=2..4", {2, 3, 4}},
    };
    for (const auto& c : cases) {
        std::vector<hk::FaultRule> rules(1);
        std::string error;
        ASSERT_TRUE(hk::parse_fault_rule(std::string("read:fd=3:") + c.when + ":eof", rules[0], error)) << error;
        std::vector<int> picked;
        int seen = 0;
        for (int i = 0; i < 16; i++) {
            hk::Call call;
            call.nr = 0;
            call.row = hk::find_service(0u);
            call.args[0] = i % 2 ? 3 : 4;  // every other call is on another descriptor
            if (call.args[0] != 3) {
                EXPECT_EQ(hk::pick_rule(rules, call), nullptr);
                continue;
            }
            seen++;
            if (hk::pick_rule(rules, call)) picked.push_back(seen);
        }
        EXPECT_EQ(picked, c.picked) << c.when;
    }
}

}  // namespace
