// The service table: one row per service of the kernel's interface
// (abi/interface.h), with the kernel's handler. The same row drives dispatch, the
// trace's decoding, the register-contract check and which injection actions a service
// takes. The rows are the kernel's (kernel/service_handlers.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "abi/interface.h"

namespace hk {

// The kinds of argument and their widths are the interface's.
using vesk::Arg;
using vesk::Width;
using vesk::width_of;

struct Call;
class Kernel;
using Handler = int64_t (*)(Kernel&, Call&);

struct ServiceRow {
    uint32_t nr;
    std::string_view name;
    std::array<Arg, 6> args;
    Handler handler;         // null: answered with -ENOSYS
    std::string_view alias;  // another name the service goes by (its wrapper's), or empty
    std::array<std::string_view, 6> arg_names;  // "" where unused
};

std::span<const ServiceRow> service_table();
const ServiceRow* find_service(uint32_t nr);
// By name or alias.
const ServiceRow* find_service(std::string_view name);

// The index of the first argument of this kind in a row, or -1.
int argument_of_kind(const ServiceRow& row, Arg kind);
bool takes(const ServiceRow& row, Arg kind);

}  // namespace hk
