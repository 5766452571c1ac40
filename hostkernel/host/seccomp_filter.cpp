/*
 * Turns a list of permitted host calls, with conditions on their arguments, into a classic BPF
 * program and installs it. Calls gather in a SeccompFilter; program() then emits a check of the
 * architecture, one load of the call number and a block per call, in the order added. Each block
 * is assembled apart, so that its length is known when the jump over it is written. A call that
 * matches no block, or fails its block's conditions, gets the caller's "otherwise" action.
 */
#include "host/seccomp_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <set>

namespace hk {
namespace {

constexpr unsigned ARGS = 6;
constexpr size_t SHORT_JUMP_MAX = 255;  // a conditional jump's reach

// BPF loads 32 bits at a time, so a 64-bit argument is read as two words; on little-endian x86-64
// the low one comes first.
uint32_t low_half(unsigned index) { return offsetof(seccomp_data, args) + 8 * index; }
uint32_t high_half(unsigned index) { return low_half(index) + 4; }

// One call's instructions: its conditions, then the allow, then its refusal,
// which the failed conditions jump to (patched once its place is known).
class Block {
public:
    void load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void jump(uint16_t test, uint32_t k, size_t if_true, size_t if_false) {
        code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, k, static_cast<uint8_t>(if_true), static_cast<uint8_t>(if_false)));
    }
    void refuse() {
        to_refusal_.push_back(code_.size());
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    }
    std::vector<sock_filter> finish(uint32_t otherwise) {
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        if (to_refusal_.empty()) return std::move(code_);
        // A jump counts from the instruction after it: one at 3 with the refusal at 6 gets k = 2.
        for (size_t at : to_refusal_) code_[at].k = static_cast<uint32_t>(code_.size() - at - 1);
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, otherwise));
        return std::move(code_);
    }

private:
    std::vector<sock_filter> code_;
    std::vector<size_t> to_refusal_;
};

// The value is one of the list: on to the next condition, else refused.
void add_one_of(Block& b, const ArgCondition& c) {
    size_t n = c.values.size();
    if (c.width == ArgWidth::Int) {
        b.load(low_half(c.index));
        // A match skips the comparisons left and the refusal after them: of two values, the first
        // jumps 2, the second 1.
        for (size_t k = 0; k < n; k++) b.jump(BPF_JEQ, static_cast<uint32_t>(c.values[k]), n - k, 0);
    } else {
        for (size_t k = 0; k < n; k++) {
            b.load(high_half(c.index));
            // A different high half skips the two instructions that test the low half, landing on
            // the next value's load or, after the last value, on the refusal.
            b.jump(BPF_JEQ, static_cast<uint32_t>(c.values[k] >> 32), 0, 2);
            b.load(low_half(c.index));
            // Four instructions per value still to come, plus the refusal: the first of two values
            // jumps 5.
            b.jump(BPF_JEQ, static_cast<uint32_t>(c.values[k]), 4 * (n - 1 - k) + 1, 0);
        }
    }
    b.refuse();
}

void add_within(Block& b, const ArgCondition& c) {
    b.load(low_half(c.index));
    // Both bounds are inclusive, and each failed test falls into a refusal of its own.
    b.jump(BPF_JGE, static_cast<uint32_t>(c.min), 1, 0);
    b.refuse();
    b.jump(BPF_JGT, static_cast<uint32_t>(c.max), 0, 1);
    b.refuse();
}

bool fits(const ArgCondition& c) {
    if (c.index >= ARGS) return false;
    // No values means a range, which add_within tests on the low half alone: hence Int only, with
    // bounds that fit 32 bits.
    if (c.values.empty()) return c.width == ArgWidth::Int && c.min <= c.max && c.max <= UINT32_MAX;
    // Jump offsets are 8 bits wide, so a longer list would be cut short in the cast: at most 255
    // Int values, or 63 Long ones.
    size_t reach = c.width == ArgWidth::Int ? c.values.size() : 4 * c.values.size();
    for (uint64_t v : c.values)
        if (c.width == ArgWidth::Int && v > UINT32_MAX) return false;
    return reach <= SHORT_JUMP_MAX;
}

// The block of one call, after a test of its number that skips it for any other.
bool add_call(std::vector<sock_filter>& program, const AllowedCall& call, uint32_t otherwise) {
    Block b;
    for (const ArgCondition& c : call.conditions) {
        if (!fits(c)) return false;
        c.values.empty() ? add_within(b, c) : add_one_of(b, c);
    }
    std::vector<sock_filter> body = b.finish(otherwise);
    auto nr = static_cast<uint32_t>(call.nr);
    if (body.size() <= SHORT_JUMP_MAX) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, static_cast<uint8_t>(body.size())));
    } else {
        // A body beyond a conditional jump's reach is skipped by an unconditional one, whose
        // offset has 32 bits; the matching call steps over that jump.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 1, 0));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(body.size()), 0, 0));
    }
    program.insert(program.end(), body.begin(), body.end());
    return true;
}

}  // namespace

ArgCondition ArgCondition::one_of(unsigned index, ArgWidth width, std::initializer_list<uint64_t> values) {
    return ArgCondition{index, width, values, 0, 0};
}

ArgCondition ArgCondition::within(unsigned index, ArgWidth width, uint64_t min, uint64_t max) {
    return ArgCondition{index, width, {}, min, max};
}

SeccompFilter& SeccompFilter::allow(int nr, std::string reason) { return allow(nr, {}, std::move(reason)); }

SeccompFilter& SeccompFilter::allow(int nr, std::vector<ArgCondition> conditions, std::string reason) {
    calls_.push_back({nr, std::move(reason), std::move(conditions)});
    return *this;
}

SeccompFilter& SeccompFilter::allow(const std::vector<AllowedCall>& calls) {
    calls_.insert(calls_.end(), calls.begin(), calls.end());
    return *this;
}

// Empty when a call is listed twice, as the first block always returns and a second could never
// run, or when a condition does not fit.
std::vector<sock_filter> SeccompFilter::program(uint32_t otherwise, uint32_t wrong_arch) const {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, wrong_arch),
        // Loaded once: a block that loads arguments ends in a return, and a call that
        // is not its own skips it whole.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    std::set<int> seen;
    for (const AllowedCall& call : calls_) {
        if (!seen.insert(call.nr).second || !add_call(program, call, otherwise)) return {};
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, otherwise));
    return program;
}

bool install_seccomp(std::span<const sock_filter> program, bool all_threads) {
    sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    unsigned flags = all_threads ? SECCOMP_FILTER_FLAG_TSYNC : 0;
    // Without privileges, the kernel takes a filter only after no_new_privs is set. Comparing with
    // 0 also catches TSYNC's failure, which returns the id of a thread that could not be
    // synchronised.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) == 0;
}

}  // namespace hk
