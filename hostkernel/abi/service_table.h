// The service table: one row per service of the kernel's own numbering. The same
// row drives dispatch, the trace's decoding, the register-contract check and which
// fault actions a service takes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace hk {

// What an argument register holds; the kind fixes its width for the contract, its
// decoding in the trace and the fault actions that apply to the call.
enum class Arg : uint8_t {
    None,
    Fd, DirFd, OpenFlags, AtFlags, Mode, Whence, ClockId, Prot, MapFlags, Pid, Status, WaitOptions,  // 32-bit signed
    Uint, RebootWord,                                                                               // 32-bit unsigned
    Size, Offset, Ptr, Path,                                                                        // 64-bit
    InData, OutData,   // bytes the call takes from the image, or gives it
    OutStat,           // the stat record the call fills
    OutRecords,        // the batch of directory records the call fills
};

enum class Width { Unused, Signed32, Unsigned32, Full64 };
constexpr Width width_of(Arg kind) {
    switch (kind) {
        case Arg::None: return Width::Unused;
        case Arg::Fd: case Arg::DirFd: case Arg::OpenFlags: case Arg::AtFlags: case Arg::Mode: case Arg::Whence:
        case Arg::ClockId: case Arg::Prot: case Arg::MapFlags: case Arg::Pid: case Arg::Status: case Arg::WaitOptions:
            return Width::Signed32;
        case Arg::Uint: case Arg::RebootWord: return Width::Unsigned32;
        case Arg::Size: case Arg::Offset: case Arg::Ptr: case Arg::Path: case Arg::InData: case Arg::OutData:
        case Arg::OutStat: case Arg::OutRecords:
            return Width::Full64;
    }
    return Width::Full64;
}

struct Call;
class Kernel;
using Handler = int64_t (*)(Kernel&, Call&);

struct ServiceRow {
    uint32_t nr;
    std::string_view name;
    std::array<Arg, 6> args;
    Handler handler;         // null: answered with -ENOSYS
    std::string_view alias;  // another name the service goes by (its wrapper's), or empty
};

std::span<const ServiceRow> service_table();
const ServiceRow* find_service(uint32_t nr);
// By name or alias.
const ServiceRow* find_service(std::string_view name);

// The index of the first argument of this kind in a row, or -1.
int argument_of_kind(const ServiceRow& row, Arg kind);
bool takes(const ServiceRow& row, Arg kind);

}  // namespace hk
