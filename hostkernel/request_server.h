// The server above the engine: one request in, one result out. It makes the call
// from the registers, counts it, holds it against its row's register contract,
// lets an injection rule answer it or hands it to the kernel, and traces it.
#pragma once

#include <atomic>
#include <cstdio>
#include <optional>

#include "engine/engine.h"
#include "kernel/kernel.h"
#include "observe/console_retries.h"
#include "observe/injection.h"
#include "observe/trace.h"

namespace hk {

class RequestServer final : public Server {
public:
    // strict: a broken register contract ends the run; otherwise it is a warning to
    // report (null: nowhere), as is a console read retried without end. poison: every
    // answer poisons the registers the trap may change. The plan outlives the server,
    // which counts the calls its rules match.
    RequestServer(Kernel& kernel, Tracer& tracer, const InjectionPlan& injections, const std::atomic<int>& end_reason,
                  bool strict, bool poison, FILE* report)
        : kernel_(kernel), tracer_(tracer), injector_(injections), end_reason_(end_reason), strict_(strict),
          poison_(poison), report_(report), console_retries_(report) {}

    std::optional<Answer> serve(const Request& request) override;

private:
    Call make_call(const Request& request);
    bool keeps_contract(const Call& call, const Request& request);
    void answer(Call& call);

    Kernel& kernel_;
    Tracer& tracer_;
    Injector injector_;
    const std::atomic<int>& end_reason_;
    bool strict_;
    bool poison_;
    FILE* report_;
    ConsoleRetryWatch console_retries_;
    uint64_t seq_ = 0;
};

}  // namespace hk
