// Where a row of the service table takes an argument of a kind.
#include "abi/service_table.h"

#include <algorithm>

namespace hk {

int argument_of_kind(const ServiceRow& row, Arg kind) {
    auto it = std::find(row.args.begin(), row.args.end(), kind);
    return it == row.args.end() ? -1 : static_cast<int>(it - row.args.begin());
}

bool takes(const ServiceRow& row, Arg kind) { return argument_of_kind(row, kind) >= 0; }

}  // namespace hk
