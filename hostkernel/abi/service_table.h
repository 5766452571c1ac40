// The service table: one row per service of the kernel's own numbering. The same
// row drives dispatch, the trace's decoding and the register-contract check.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace hk {

// What an argument register holds; the kind fixes both its width for the
// contract and its decoding in the trace.
enum class Arg : uint8_t {
    None,
    Int, Fd, DirFd, OpenFlags, AtFlags, Mode, Whence, ClockId, Prot, MapFlags, Pid, Status, WaitOptions,  // 32-bit signed
    Uint, RebootWord,                                                                                      // 32-bit unsigned
    Size, Offset, Ptr, Path, InData, OutData,                                                              // 64-bit
};

enum class Width { Unused, Signed32, Unsigned32, Full64 };
Width width_of(Arg kind);

struct Call;
class Kernel;
using Handler = int64_t (*)(Kernel&, Call&);

struct ServiceRow {
    uint32_t nr;
    std::string_view name;
    std::array<Arg, 6> args;
    Handler handler;  // null: answered with -ENOSYS
};

std::span<const ServiceRow> service_table();
const ServiceRow* find_service(uint32_t nr);
const ServiceRow* find_service(std::string_view name);

// The index of the first path argument of a row, or -1.
int path_argument(const ServiceRow& row);

}  // namespace hk
