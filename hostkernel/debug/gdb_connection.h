// Where gdb connects: a TCP port on 127.0.0.1 or a unix socket, one connection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "result.h"
#include "run_end.h"
#include "unique_fd.h"

namespace hk {

struct GdbEndpoint {
    bool unix_socket = false;
    uint16_t port = 0;  // TCP: 0 lets the host pick one, which is then told
    std::string path;   // unix socket
};

// "PORT" or "unix:PATH"; the reason for anything else.
Result<GdbEndpoint> parse_gdb_endpoint(const std::string& text);

// Listens, says where on report, and waits for gdb's connection. A unix socket is
// made for the user alone, takes only the user's (or root's) connection, and is
// removed once connected or given up. The connection; none when the run's end
// ended the wait; an error when there is no listening or waiting.
Result<std::optional<UniqueFd>> wait_for_gdb(const GdbEndpoint& endpoint, const RunEnd& run_end, FILE* report);

}  // namespace hk
