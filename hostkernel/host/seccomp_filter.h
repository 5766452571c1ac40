// A seccomp filter built from a list of allowed host calls, each with the
// reason it is needed and, where the call could do more than that, conditions on
// its arguments; the program checks the architecture first. Built before it is
// needed (the build allocates), installed where nothing may be allocated (a child
// just forked from a process with threads).
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace hk {

// How the host kernel reads an argument: an int-sized one (int, unsigned int,
// pid_t) is the low half of its register, whatever the upper half holds; a long
// one (a ptrace request) the whole register.
enum class ArgWidth { Int, Long };

// A condition on the argument at index (0 to 5): its value is one of values, or,
// where values is empty, within [min, max] (as unsigned numbers of its width).
struct ArgCondition {
    unsigned index = 0;
    ArgWidth width = ArgWidth::Int;
    std::vector<uint64_t> values;
    uint64_t min = 0, max = 0;

    static ArgCondition one_of(unsigned index, ArgWidth width, std::initializer_list<uint64_t> values);
    static ArgCondition within(unsigned index, ArgWidth width, uint64_t min, uint64_t max);
};

struct AllowedCall {
    int nr;
    std::string reason;
    std::vector<ArgCondition> conditions;  // all of them must hold
};

class SeccompFilter {
public:
    // A call allowed whatever its arguments; one rule per call.
    SeccompFilter& allow(int nr, std::string reason);
    // A call allowed only where every condition holds.
    SeccompFilter& allow(int nr, std::vector<ArgCondition> conditions, std::string reason);
    // Every call of a list made elsewhere (an engine's own).
    SeccompFilter& allow(const std::vector<AllowedCall>& calls);
    const std::vector<AllowedCall>& calls() const { return calls_; }

    // The program: a call of another architecture gets wrong_arch, an allowed
    // call SECCOMP_RET_ALLOW, any other call or argument otherwise (a
    // SECCOMP_RET_* action). Empty when the list cannot be made one: a call given
    // twice, an argument index beyond 5, an Int condition on a value beyond 32 bits.
    std::vector<sock_filter> program(uint32_t otherwise, uint32_t wrong_arch) const;

private:
    std::vector<AllowedCall> calls_;
};

// Puts program in force for good, with no new privileges from then on: for
// every thread of the process where all_threads, else for the calling one.
// Allocates nothing. False, with errno, when the host refuses.
bool install_seccomp(std::span<const sock_filter> program, bool all_threads);

}  // namespace hk
