/*
 * Takes over a listening socket that was opened before this process started.
 * inherited_listen_socket first decides from the environment whether a socket was meant for this
 * process, then checks the descriptor itself before returning it. An absent hand-over gives
 * nullopt, while one that is meant for us but unusable throws. listening_port reads the port back
 * from the socket.
 */
#include "analyzer/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvel::analyzer {

namespace {

// The first descriptor the service manager hands over (SD_LISTEN_FDS_START).
constexpr int FIRST_FD = 3;

// Accepts text only if strtol consumed it to the end, so "3x" fails. errno is cleared first
// because strtol sets it on overflow but doesn't reset it on success.
bool whole_number(const char* text, long& value) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= 0;
}

// The -1 on failure matches neither SOCK_STREAM nor 1, so the caller treats a failed query like a
// wrong socket.
int socket_option(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0)
        return -1;
    return value;
}

sockaddr_in local_address(int fd) {
    // sockaddr_storage has room for an address of any family, so the family can be checked before
    // the bytes are copied as IPv4.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_INET)
        throw std::runtime_error("The socket handed over by the service manager is not an IPv4 "
                                 "socket; the analyzer serves only 127.0.0.1");
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof(in));
    return in;
}

} // namespace

// Both values are parsed before the variables are removed, as unsetenv may invalidate what getenv
// returned. A second call therefore finds nothing and returns nullopt.
std::optional<int> inherited_listen_socket() {
    long pid = 0;
    long count = 0;
    const bool for_us = whole_number(std::getenv("LISTEN_PID"), pid) && pid == long(::getpid());
    const bool counted = whole_number(std::getenv("LISTEN_FDS"), count);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Variables meant for another process (a parent that did not clear them) are not ours.
    if (!for_us || !counted || count == 0)
        return std::nullopt;
    if (count != 1)
        throw std::runtime_error("The service manager handed over " + std::to_string(count) +
                                 " sockets; the analyzer listens on one (ListenStream= once)");
    const int fd = FIRST_FD;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        socket_option(fd, SO_TYPE) != SOCK_STREAM || socket_option(fd, SO_ACCEPTCONN) != 1)
        throw std::runtime_error("Descriptor 3 handed over by the service manager is not a "
                                 "listening stream socket");
    const sockaddr_in address = local_address(fd);
    if (address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
        throw std::runtime_error(std::string("The socket handed over by the service manager "
                                             "listens on ") +
                                 text + "; the analyzer serves only 127.0.0.1");
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int listening_port(int fd) {
    return ntohs(local_address(fd).sin_port);
}

} // namespace korvel::analyzer
