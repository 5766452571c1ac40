// What an argument kind means for the contract, and where a row takes one.
#include "abi/service_table.h"

#include <algorithm>

namespace hk {

Width width_of(Arg kind) {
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

int argument_of_kind(const ServiceRow& row, Arg kind) {
    // The search goes in register order, so of several arguments of one kind the first counts:
    // reboot has RebootWord at 0, 1 and 2 and gives 0.
    auto it = std::find(row.args.begin(), row.args.end(), kind);
    // -1 keeps a miss apart from index 0: getdents64 gives 2 for Size and -1 for Path.
    return it == row.args.end() ? -1 : static_cast<int>(it - row.args.begin());
}

// Index 0 is a hit too, hence >= 0.
bool takes(const ServiceRow& row, Arg kind) { return argument_of_kind(row, kind) >= 0; }

}  // namespace hk
