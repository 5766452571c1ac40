// Built when the CPU emulator library is missing: the emulated engine is absent.
#include "engine/engine.h"

namespace hk {
std::unique_ptr<Engine> make_emulated_engine(bool) { return nullptr; }
EngineKind default_engine() { return EngineKind::Native; }
bool emulator_was_running(uint64_t&) { return false; }
bool emulator_cuts_data_addresses() { return false; }
}  // namespace hk
