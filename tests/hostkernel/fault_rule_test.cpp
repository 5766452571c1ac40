// The rules of --fault: the grammar, refusals that say what is wrong, occurrence
// selection counted per run, and the changes a handler applies.
#include <gtest/gtest.h>

#include <cstring>

#include "abi/call.h"
#include "abi/service_table.h"
#include "harness.h"
#include "observe/injection.h"

namespace {

// Turns rule text into rules and follows them through to their effects. Parsing is checked first,
// alone and as a plan; then an Injector built over a plan is shown calls one at a time and answers
// with the rule that applies, or null; last, the changes held in a rule are applied to counts,
// stat records and listing records. The Injector keeps the counts, while the rules it returns live
// in the plan, so a plan has to outlive its Injector. A text that fails to parse here is reported
// and yields a default rule, so the test carries on.
hk::InjectionRule parsed(const std::string& text) {
    hk::Result<hk::InjectionRule> rule = hk::parse_injection_rule(text);
    EXPECT_TRUE(rule) << text << ": " << rule.error();
    return rule ? *rule : hk::InjectionRule{};
}

TEST(InjectionRule, ParsesSelectorsAndActions) {
    hk::InjectionRule r = parsed("read,getdents64:fd=3:when=2..4:max=16");
    // Names become numbers of the project's own service table, in the order written: read is 0 and
    // getdents64 is 6.
    EXPECT_EQ(r.services, (std::vector<uint32_t>{0, 6}));
    EXPECT_EQ(r.fd, 3);
    EXPECT_EQ(r.when_first, 2u);
    EXPECT_EQ(r.when_last, 4u);
    EXPECT_EQ(r.changes.max, 16u);
    // max= only trims a call that still runs; error=, retval= and eof stand in for the call, and
    // answer() is then its result.
    EXPECT_FALSE(r.replaces_call());

    r = parsed("openat:path=/etc:error=EACCES");
    EXPECT_EQ(r.path, "/etc");
    // An error name is answered as its negated number: EACCES is 13, so the call returns -13.
    EXPECT_EQ(r.answer(), -13);
    r = parsed("mkdir:error=30");
    EXPECT_EQ(r.services, (std::vector<uint32_t>{34}));
    // The lowest 64-bit value has no positive counterpart, so a parser that read the digits first
    // and negated afterwards would overflow here.
    EXPECT_EQ(parsed("getpid:retval=-9223372036854775808").answer(), INT64_MIN);
    r = parsed("newfstatat:size=0x1000000000000000:mode=020644:uid=4294967295");
    EXPECT_EQ(r.changes.st_size, 0x1000000000000000LL);
    // The leading 0 makes the mode octal, as in C; the uid below is the largest that 32 bits hold.
    EXPECT_EQ(r.changes.st_mode, 020644u);
    EXPECT_EQ(r.changes.st_uid, 4294967295u);
    EXPECT_EQ(parsed("getdents64:record=2:reclen=0").changes.reclen, 0u);
    EXPECT_TRUE(parsed("getdents64:record=1:noterm").changes.noterm);
    r = parsed("read:when=3+:eof");
    EXPECT_TRUE(r.replaces_call());
    EXPECT_EQ(r.answer(), 0);
}

// A later when= replaces an earlier one whole: no bound of the first is left over
// to make a rule that picks nothing.
TEST(InjectionRule, ALaterWhenReplacesAnEarlierOneWhole) {
    struct Case {
        const char* text;
        uint64_t first, last, step;
    };
    // N alone sets first and last to N, N+ leaves the end open, N+S adds a step and N..M closes
    // the range. In the first row a leftover last of 5 would give 53..5, which is empty; in the
    // fourth a leftover step of 4 would pick 3 but miss 4 and 5.
    const Case cases[] = {
        {"all:when=5:when=53+:retval=0", 53, UINT64_MAX, 1},
        {"all:when=2+3:when=7:retval=0", 7, 7, 1},
        {"all:when=1..2:when=4+2:retval=0", 4, UINT64_MAX, 2},
        {"all:when=9+4:when=3..5:retval=0", 3, 5, 1},
    };
    for (const Case& c : cases) {
        hk::InjectionRule r = parsed(c.text);
        EXPECT_EQ(r.when_first, c.first) << c.text;
        EXPECT_EQ(r.when_last, c.last) << c.text;
        EXPECT_EQ(r.when_step, c.step) << c.text;
    }
}

TEST(InjectionRule, RefusesMalformedRulesWithAReason) {
    // Each pair is a rule and a fragment of the reason expected for it; the wording around the
    // fragment is free to change.
    const std::pair<const char*, const char*> cases[] = {
        {"", "no service named"},
        {"frobnicate:error=EIO", "unknown service 'frobnicate'"},
        {"read", "no action"},
        {"read:error=ENOTANERROR", "unknown error in 'error=ENOTANERROR'"},
        {"read:when=0:eof", "bad occurrence"},
        {"read:when=5..2:eof", "bad occurrence"},
        {"read:fd=x:eof", "bad descriptor in 'fd=x'"},
        {"read:colour=red", "unknown field 'colour'"},
        {"read:bogus", "'bogus' is not KEY=VALUE, eof or noterm"},
        {"openat:max=3", "max= does not apply to openat"},
        {"read:size=3", "size=, mode=, uid= and gid= does not apply to read"},
        {"getdents64:reclen=0", "record=K goes with exactly one of reclen=V or noterm"},
        {"getdents64:record=1:reclen=0:noterm", "record=K goes with exactly one of reclen=V or noterm"},
        {"read:eof:error=EIO", "cannot be combined"},
        {"all:max=1", "max= needs named services"},
    };
    for (const auto& [text, reason] : cases) {
        hk::Result<hk::InjectionRule> r = hk::parse_injection_rule(text);
        // Stops the test if a rule parses, since the checks below read an error that only a failed
        // parse has.
        ASSERT_FALSE(r) << text;
        // The message names the rule as the user gave it, then says why.
        std::string said = std::string("bad fault rule '") + text + "': ";
        EXPECT_EQ(r.error().substr(0, said.size()), said) << text;
        // The search starts after the quoted rule, so words of the rule itself cannot pass for the
        // reason.
        EXPECT_NE(r.error().find(reason, said.size()), std::string::npos) << text << ": " << r.error();
    }
}

TEST(InjectionRule, APlanIsEveryRuleOrTheFirstWrongOne) {
    hk::Result<hk::InjectionPlan> plan = hk::parse_injection_plan({"read:eof", "uname:error=EIO"});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->rules().size(), 2u);
    EXPECT_EQ(plan->rules()[1].services, (std::vector<uint32_t>{hk::find_service("uname")->nr}));
    // Two of the three rules are wrong; the error must be that of the second, with nothing said
    // about the third.
    plan = hk::parse_injection_plan({"read:eof", "read:colour=red", "nope:eof"});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "bad fault rule 'read:colour=red': unknown field 'colour'");
}

// A read call on descriptor fd.
hk::Call read_on(int fd) {
    hk::Call call;
    call.nr = 0;
    // The row must belong to the number set above, because a matching rule may look at either.
    call.row = hk::find_service(0u);
    call.args[0] = static_cast<uint64_t>(fd);
    return call;
}

TEST(Injector, WhenPicksOccurrencesOfMatchingCallsOnly) {
    struct Case {
        const char* when;
        std::vector<int> picked;  // of calls 1..8 on fd 3
    };
    const Case cases[] = {
        {"when=3", {3}}, {"when=6+", {6, 7, 8}}, {"when=2+3", {2, 5, 8}}, {"when=2..4", {2, 3, 4}},
    };
    for (const auto& c : cases) {
        hk::InjectionPlan plan = test::injections({std::string("read:fd=3:") + c.when + ":eof"});
        hk::Injector injector(plan);
        std::vector<int> picked;
        int seen = 0;
        // Calls alternate between descriptors 4 and 3, giving eight on each. Were those on 4
        // counted too, the calls on 3 would be occurrences 2, 4, 6 and so on, and when=3 would
        // pick none of them.
        for (int i = 0; i < 16; i++) {
            if (i % 2 == 0) {  // every other call is on another descriptor
                EXPECT_EQ(injector.pick(read_on(4)), nullptr);
                continue;
            }
            seen++;
            if (injector.pick(read_on(3))) picked.push_back(seen);
        }
        EXPECT_EQ(picked, c.picked) << c.when;
    }
}

// The first rule that picks a call applies, and every rule that matches it counts it.
TEST(Injector, EveryMatchingRuleCountsACallThatAnEarlierOnePicks) {
    // On call 2 the second rule has counted 2 and picks it, though the first rule took call 1. On
    // call 3 the third rule has counted 3, still within 1..3, and on call 4 no range fits. If a
    // picked call went uncounted by later rules, call 2 would go to the third rule instead.
    hk::InjectionPlan plan = test::injections({"read:when=1:error=EIO", "read:when=2:error=EBADF", "read:when=1..3:eof"});
    hk::Injector injector(plan);
    std::vector<const hk::InjectionRule*> picked;
    for (int i = 0; i < 4; i++) picked.push_back(injector.pick(read_on(0)));
    // Compared by address: pick() returns a pointer into the plan's own rules, not a copy.
    const hk::InjectionRule* rules = plan.rules().data();
    EXPECT_EQ(picked, (std::vector<const hk::InjectionRule*>{&rules[0], &rules[1], &rules[2], nullptr}));
}

// The plan holds no count: each run, made from the same configuration, counts from 1.
TEST(Injector, EachRunCountsItsOwnCalls) {
    hk::InjectionPlan plan = test::injections({"read:when=2:eof"});
    for (int run = 0; run < 2; run++) {
        // A fresh Injector is what restarts the count. With a count kept in the plan, the second
        // run's calls would be occurrences 3 and 4 and neither would be picked.
        hk::Injector injector(plan);
        EXPECT_EQ(injector.pick(read_on(0)), nullptr) << run;
        EXPECT_NE(injector.pick(read_on(0)), nullptr) << run;
    }
}

// The same through the shell: one configuration, two runs, each picks its own second uname.
TEST(InjectionRuns, EachRunOfOneConfigurationCountsFromOne) {
    test::TempDir root;
    hk::RunConfig options = test::config();
    options.injections = test::injections({"uname:when=2:error=EIO"});
    // Both runs share one configuration, so a count left over from the first would let both unames
    // of the second succeed.
    for (int run = 0; run < 2; run++) {
        test::Run r = test::run_shell(root.str(), {"uname\n", "uname\n"}, options);
        EXPECT_EQ(r.output, test::session({"Vesk\n", "uname failed\n"})) << run;
    }
}

TEST(InjectedChanges, ANoneChangesNothing) {
    // Built without a rule, as for a call that none picked: limits pass through and the amend
    // functions return false, leaving their record alone.
    hk::InjectedChanges none;
    EXPECT_EQ(none.limit(100), 100u);
    struct stat st {};
    st.st_size = 7;
    EXPECT_FALSE(none.amend_stat(st));
    EXPECT_EQ(st.st_size, 7);
    uint8_t record[24] = {};
    EXPECT_FALSE(none.amend_listing_record(1, record));
}

TEST(InjectedChanges, LimitACountAndAmendAStatRecord) {
    hk::InjectionRule max = parsed("read:max=16");
    hk::InjectedChanges limited(max.changes);
    // The limit is a ceiling and never raises a count: 100 becomes 16, but 3 stays 3 and 0 stays
    // 0.
    for (auto [count, allowed] : {std::pair<uint64_t, uint64_t>{100, 16}, {16, 16}, {3, 3}, {0, 0}})
        EXPECT_EQ(limited.limit(count), allowed) << count;
    struct stat st {};
    EXPECT_FALSE(limited.amend_stat(st));

    hk::InjectionRule fields = parsed("newfstatat:size=-1:mode=0100600:gid=9");
    struct stat amended {};
    // A nonzero owner beforehand shows that a field the rule leaves out keeps its value instead of
    // being cleared.
    amended.st_uid = 5;
    EXPECT_TRUE(hk::InjectedChanges(fields.changes).amend_stat(amended));
    EXPECT_EQ(amended.st_size, -1);
    EXPECT_EQ(amended.st_mode, 0100600u);
    EXPECT_EQ(amended.st_uid, 5u);  // not set by the rule
    EXPECT_EQ(amended.st_gid, 9u);
    // Without max= there is no ceiling, so even a large count comes back whole.
    EXPECT_EQ(hk::InjectedChanges(fields.changes).limit(1 << 20), 1u << 20);
}

// Linux's linux_dirent64: d_ino (8 bytes), d_off (8), d_reclen (2) at 16, d_type at
// 18, the name from 19 to the end of the record.
TEST(InjectedChanges, AmendTheKthListingRecordOfABatchOnly) {
    // Builds a 24-byte record whose length field says 24. The name has five bytes from offset 19,
    // so up to four characters still leave a terminating zero.
    auto record_of = [](const char* name) {
        std::vector<uint8_t> r(24, 0);
        r[16] = 24;
        r[18] = 8;  // DT_REG
        std::memcpy(&r[19], name, std::strlen(name));
        return r;
    };
    hk::InjectionRule reclen = parsed("getdents64:record=2:reclen=0x1234");
    std::vector<uint8_t> r = record_of("ab");
    // The first argument is the record's place in its batch, counted from 1; the rule names record
    // 2, so record 1 is untouched.
    EXPECT_FALSE(hk::InjectedChanges(reclen.changes).amend_listing_record(1, r));
    EXPECT_EQ(r, record_of("ab"));
    EXPECT_TRUE(hk::InjectedChanges(reclen.changes).amend_listing_record(2, r));
    std::vector<uint8_t> expected = record_of("ab");
    // The length field is little-endian, so 0x1234 is stored as 0x34, 0x12. Only the field
    // changes; the record keeps its 24 bytes.
    expected[16] = 0x34;
    expected[17] = 0x12;
    EXPECT_EQ(r, expected);

    hk::InjectionRule noterm = parsed("getdents64:record=1:noterm");
    r = record_of("ab");
    EXPECT_TRUE(hk::InjectedChanges(noterm.changes).amend_listing_record(1, r));
    expected = record_of("");
    // noterm overwrites all five name bytes, the terminating zero included, so nothing of "ab" is
    // left and no zero ends the name within the record. The length field still says 24.
    std::fill(expected.begin() + 19, expected.end(), 'X');
    EXPECT_EQ(r, expected);
}

}  // namespace
