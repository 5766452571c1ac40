/*
 * Keeps the first end reason, stored before waiters are woken.
 */
#include "run_end.h"

namespace hk {

void RunEnd::end(int why) {
    int none = END_NONE;
    if (why_.compare_exchange_strong(none, why)) wakeup_.raise();
}

}  // namespace hk
