#include "request_server.h"

#include <algorithm>

#include "abi/contract.h"
#include "abi/service_table.h"
#include "observe/report.h"

namespace hk {

std::optional<Answer> RequestServer::serve(const Request& request) {
    if (end_reason_.load()) return std::nullopt;
    Call call = make_call(request);
    if (!keeps_contract(call, request)) return std::nullopt;
    CallTiming timing = tracer_.start_timing();
    answer(call);
    if (tracer_.timed()) timing.finish();
    console_retries_.note(call, kernel_);
    Answer answer{call.result, poison_ ? std::optional(poisoned_scratch(call.seq)) : std::nullopt};
    tracer_.record(std::move(call), timing);
    if (end_reason_.load() || kernel_.ended()) return std::nullopt;
    return answer;
}

Call RequestServer::make_call(const Request& request) {
    Call call;
    call.seq = ++seq_;
    call.nr = static_cast<uint32_t>(request.nr);
    call.row = find_service(call.nr);
    call.args = request.args;
    call.record_room = tracer_.record_room(call.nr);
    RunStats& stats = kernel_.stats;
    if (call.nr < stats.by_number.size()) {
        stats.by_number[call.nr]++;
    } else {
        stats.beyond_numbers++;
    }
    stats.lowest_sp = std::min<uint64_t>(stats.lowest_sp, request.rsp);
    return call;
}

// A broken contract ends the run with a report, or in lax mode is a warning.
bool RequestServer::keeps_contract(const Call& call, const Request& request) {
    if (!call.row) return true;
    Result<void> kept = check_contract(*call.row, call.args, poison_ ? call.seq - 1 : 0);
    if (kept) return true;
    if (strict_) {
        kernel_.end_run(Outcome::Faulted, 0,
                        fault_report("register contract broken: " + kept.error(), request.all->request_registers(),
                                     tracer_.recent()));
        return false;
    }
    if (report_) std::fprintf(report_, "hostkernel: warning: %s\n", kept.error().c_str());
    return true;
}

// The path is copied once, before any rule looks at the call; a rule's answer
// replaces the call, its other actions go with the call to its handler.
void RequestServer::answer(Call& call) {
    int path_error = 0;
    if (int i = call.row ? argument_of_kind(*call.row, Arg::Path) : -1; i >= 0) {
        std::string path;
        path_error = kernel_.read_string(call.args[static_cast<size_t>(i)], path);
        if (path_error == 0) call.path = std::move(path);
    }
    const InjectionRule* rule = injector_.pick(call);
    if (rule && rule->replaces_call()) {
        call.injected = true;
        call.result = rule->answer();
        return;
    }
    if (path_error && call.row->handler) {
        call.result = path_error;
        return;
    }
    if (rule) call.changes = InjectedChanges(rule->changes);
    // A max= rule marks every call it picks, shortened or not; its handler applies it.
    if (rule && rule->changes.max) call.injected = true;
    kernel_.handle(call);
}

}  // namespace hk
