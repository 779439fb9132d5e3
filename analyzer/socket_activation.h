#pragma once
// Socket activation: a service manager (systemd's user instance, from korvel-analyzer.socket)
// binds the address itself and starts the analyzer on the first connection, handing it the
// listening socket as descriptor 3 (LISTEN_FDS / LISTEN_PID, the sd_listen_fds protocol).

#include <optional>
#include <string>

namespace korvel::analyzer {

// The listening socket the service manager handed over, or nothing when this process was not
// socket-activated. Throws std::runtime_error when it was but the hand-over is unusable (more
// than one socket, not a listening TCP socket on 127.0.0.1). The protocol's variables are
// removed from the environment and the socket is closed on exec, so no child takes it.
std::optional<int> inherited_listen_socket();

// The port an inherited socket listens on.
int listening_port(int fd);

} // namespace korvel::analyzer
