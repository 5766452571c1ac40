/*
 * Turns the endpoint's text into a GdbEndpoint and waits there for one connection. wait_for_gdb
 * opens a TCP or unix listener, reports its address, then accepts in a loop that the run's end can
 * also wake. Failures travel back as an Error with the host's reason, while an empty optional
 * means that the run ended first. parse_gdb_endpoint has to come before wait_for_gdb, since the
 * unix listener relies on the path length it checked.
 */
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

// Reads errno, so it has to run before another host call can change it.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// A socket that listens for gdb, and where it is, as gdb's user is told.
struct Listener {
    UniqueFd fd;
    std::string where;
};

Result<Listener> listen_tcp(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
    socklen_t size = sizeof address;
    // Stops at the first call that fails, which leaves that call's errno for the message.
    // getsockname overwrites address, so that for port 0 the line below reports the port the host
    // picked.
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 1) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return Error{failure("cannot listen for gdb on 127.0.0.1:" + std::to_string(port))};
    return Listener{std::move(fd), "127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
}

// Made without access for group and others, whatever the umask: only the user connects.
Result<Listener> listen_unix(const std::string& path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating null too, with no length check here: the path must be shorter than
    // sun_path, as parse_gdb_endpoint ensures.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The umask belongs to the whole process, so it is narrowed for the bind alone and put back
    // whether or not that worked.
    mode_t old = umask(077);
    bool bound = fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(old);
    if (!bound || listen(fd.get(), 1) != 0) {
        std::string error = failure("cannot listen for gdb on unix:" + path);
        if (errno == EADDRINUSE) error += " (a file of that name is in the way)";
        // Only a file that this bind made is removed; after a failed bind the path may be someone
        // else's.
        if (bound) unlink(path.c_str());
        return Error{error};
    }
    return Listener{std::move(fd), "unix:" + path};
}

// Another user's process may not take over a unix socket's image (root may).
bool peer_is_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // Credentials that cannot be read count as a refusal.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == geteuid() || peer.uid == 0);
}

// gdb's connection to listener; none when the run's end comes first.
Result<std::optional<UniqueFd>> accept_gdb(int listener, bool unix_socket, const RunEnd& run_end, FILE* report) {
    while (!run_end.load()) {
        pollfd p{listener, POLLIN, 0};
        int ready = wait_woken(std::span(&p, 1), {&run_end.wakeup()}, -1);
        if (ready < 0 && errno != EINTR) return Error{failure("cannot wait for gdb")};
        // An interrupted wait or a wake-up without a connection goes back to the loop's condition,
        // which looks at the run's end again.
        if (ready <= 0 || p.revents == 0) continue;
        UniqueFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.valid() && unix_socket && !peer_is_user(connection.get())) {
            if (report) std::fputs("hostkernel: refused a gdb connection of another user\n", report);
            continue;
        }
        // A failed accept does not end the wait: the loop polls for the next connection.
        if (connection.valid()) return std::optional<UniqueFd>(std::move(connection));
    }
    return std::optional<UniqueFd>();
}

}  // namespace

Result<GdbEndpoint> parse_gdb_endpoint(const std::string& text) {
    GdbEndpoint endpoint;
    if (text.starts_with("unix:")) {
        endpoint.unix_socket = true;
        endpoint.path = text.substr(5);
        // One byte is kept for the terminating null: with Linux's 108-byte sun_path, 107 bytes
        // pass and 108 do not.
        if (!endpoint.path.empty() && endpoint.path.size() < sizeof(sockaddr_un::sun_path)) return endpoint;
        return Error{"--gdb unix:PATH takes a path of 1 to " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                     " bytes, not '" + endpoint.path + "'"};
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // "80x" fails because parsing ends before the x, "70000" because it is out of range. Text
    // without a number leaves port at 0, so ec must be checked or it would pass as "any free one".
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && port <= 65535 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        endpoint.port = static_cast<uint16_t>(port);
        return endpoint;
    }
    return Error{"--gdb takes a port from 0 to 65535 (0: any free one) or unix:PATH, not '" + text + "'"};
}

Result<std::optional<UniqueFd>> wait_for_gdb(const GdbEndpoint& endpoint, const RunEnd& run_end, FILE* report) {
    Result<Listener> listener = endpoint.unix_socket ? listen_unix(endpoint.path) : listen_tcp(endpoint.port);
    if (!listener) return Error{listener.error()};
    if (report) std::fprintf(report, "hostkernel: waiting for gdb on %s\n", listener->where.c_str());
    Result<std::optional<UniqueFd>> connection = accept_gdb(listener->fd.get(), endpoint.unix_socket, run_end, report);
    // Reached after a connection, an error or the run's end alike; an accepted connection no
    // longer needs the name.
    if (endpoint.unix_socket) unlink(endpoint.path.c_str());
    int on = 1;  // gdb waits for every answer: none may wait for more to send
    // Tests the Result first, then the optional inside it, which is empty when the run ended.
    if (connection && *connection && !endpoint.unix_socket)
        setsockopt((*connection)->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}

}  // namespace hk
