#include "debug/gdb_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace hk {
namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

UniqueFd listen_tcp(uint16_t port, std::string& where, std::string& error) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
    socklen_t size = sizeof address;
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 1) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = failure("cannot listen for gdb on 127.0.0.1:" + std::to_string(port));
        return {};
    }
    where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    return fd;
}

// Made without access for group and others, whatever the umask: only the user connects.
UniqueFd listen_unix(const std::string& path, std::string& error) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    mode_t old = umask(077);
    bool bound = fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(old);
    if (!bound || listen(fd.get(), 1) != 0) {
        error = failure("cannot listen for gdb on unix:" + path);
        if (errno == EADDRINUSE) error += " (a file of that name is in the way)";
        if (bound) unlink(path.c_str());
        return {};
    }
    return fd;
}

// Another user's process may not take over a unix socket's image (root may).
bool peer_is_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == geteuid() || peer.uid == 0);
}

}  // namespace

std::optional<GdbEndpoint> parse_gdb_endpoint(const std::string& text, std::string& error) {
    GdbEndpoint endpoint;
    if (text.starts_with("unix:")) {
        endpoint.unix_socket = true;
        endpoint.path = text.substr(5);
        if (!endpoint.path.empty() && endpoint.path.size() < sizeof(sockaddr_un::sun_path)) return endpoint;
        error = "--gdb unix:PATH takes a path of 1 to " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                " bytes, not '" + endpoint.path + "'";
        return std::nullopt;
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && port <= 65535 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        endpoint.port = static_cast<uint16_t>(port);
        return endpoint;
    }
    error = "--gdb takes a port from 0 to 65535 (0: any free one) or unix:PATH, not '" + text + "'";
    return std::nullopt;
}

UniqueFd wait_for_gdb(const GdbEndpoint& endpoint, const RunEnd& run_end, FILE* report, std::string& error) {
    std::string where = "unix:" + endpoint.path;
    UniqueFd listener = endpoint.unix_socket ? listen_unix(endpoint.path, error) : listen_tcp(endpoint.port, where, error);
    if (!listener.valid()) return {};
    if (report) std::fprintf(report, "hostkernel: waiting for gdb on %s\n", where.c_str());
    UniqueFd connection;
    while (!connection.valid() && !run_end.load()) {
        pollfd p{listener.get(), POLLIN, 0};
        int ready = wait_woken(std::span(&p, 1), run_end.wakeup(), -1);
        if (ready < 0 && errno != EINTR) {
            error = failure("cannot wait for gdb");
            break;
        }
        if (ready <= 0 || p.revents == 0) continue;
        connection.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.valid() && endpoint.unix_socket && !peer_is_user(connection.get())) {
            if (report) std::fputs("hostkernel: refused a gdb connection of another user\n", report);
            connection.reset();
        }
    }
    if (endpoint.unix_socket) unlink(endpoint.path.c_str());
    if (!connection.valid()) return {};
    int on = 1;  // gdb waits for every answer: none may wait for more to send
    if (!endpoint.unix_socket) setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}

}  // namespace hk
