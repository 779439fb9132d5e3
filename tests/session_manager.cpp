// A session manager for the tests: the X session management protocol (XSMP) over ICE, for one
// client at a time, on local sockets only. A test drives it with lines on standard input and
// reads what happens, one event a line, on standard output:
//
//   listening <network ids>        at start; the value for the client's SESSION_MANAGER
//   registered <client id>         a client registered (the first local save follows)
//   save-yourself-done <0|1>       the client answered a save (its success)
//   save-complete                  the save was no log-out: the client may change state again
//   interact-request, interact-done <cancel 0|1>, phase2-request, save-yourself-request
//   pong                           the client answered a ping
//   closed                         the client closed its session connection
//   disconnected                   the client's ICE connection is gone
//   error <text>                   a command that could not be carried out, or a protocol error
//
// Commands: "save-yourself <local|global|both> <shutdown 0|1> <none|errors|any>",
// "shutdown-cancelled", "die", "ping". End of input ends the program.
//
// Usage: session_manager ICEAUTHORITY-FILE. The file is created with fresh cookies for the ICE
// connection and the XSMP protocol; the client reads it through its ICEAUTHORITY variable.

#include <X11/ICE/ICElib.h>
#include <X11/ICE/ICEutil.h>
#include <X11/SM/SMlib.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kCookieBytes = 16;
constexpr char kCookieAuth[] = "MIT-MAGIC-COOKIE-1";

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

struct Client {
    SmsConn sms = nullptr;
    bool shutdown = false; // the save in progress is part of a log-out
    std::vector<SmProp*> properties;
};

Client g_client;
std::vector<IceConn> g_connections; // accepted, pending ones included

void drop_properties() {
    for (SmProp* p : g_client.properties)
        SmFreeProperty(p);
    g_client.properties.clear();
}

void forget_client() {
    if (!g_client.sms)
        return;
    SmsCleanUp(g_client.sms);
    g_client.sms = nullptr;
    drop_properties();
}

Status register_client(SmsConn sms, SmPointer, char* previous_id) {
    // This manager restores no session: a previous id is unknown, and the client registers anew.
    if (previous_id) {
        std::free(previous_id);
        return 0;
    }
    char* id = SmsGenerateClientID(sms);
    if (!id || !SmsRegisterClientReply(sms, id)) {
        std::free(id);
        return 0;
    }
    say("registered %s", id);
    std::free(id);
    // What every session manager asks of a new client: its local state, without interaction.
    g_client.shutdown = false;
    SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
    return 1;
}

void interact_request(SmsConn sms, SmPointer, int) {
    say("interact-request");
    SmsInteract(sms);
}

void interact_done(SmsConn, SmPointer, Bool cancel_shutdown) {
    say("interact-done %d", cancel_shutdown ? 1 : 0);
}

void save_yourself_request(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {
    say("save-yourself-request");
}

void save_yourself_phase2_request(SmsConn sms, SmPointer) {
    say("phase2-request");
    SmsSaveYourselfPhase2(sms);
}

void save_yourself_done(SmsConn sms, SmPointer, Bool success) {
    say("save-yourself-done %d", success ? 1 : 0);
    // A log-out waits for the test's word: cancelled, or the end.
    if (!g_client.shutdown) {
        SmsSaveComplete(sms);
        say("save-complete");
    }
}

void close_connection(SmsConn, SmPointer, int count, char** reasons) {
    SmFreeReasons(count, reasons);
    say("closed");
    forget_client();
}

void set_properties(SmsConn, SmPointer, int count, SmProp** props) {
    for (int i = 0; i < count; ++i) {
        for (SmProp*& old : g_client.properties) {
            if (old && std::strcmp(old->name, props[i]->name) == 0) {
                SmFreeProperty(old);
                old = nullptr;
            }
        }
        g_client.properties.push_back(props[i]);
    }
    std::free(props);
    std::erase(g_client.properties, nullptr);
}

void delete_properties(SmsConn, SmPointer, int count, char** names) {
    for (int i = 0; i < count; ++i) {
        for (SmProp*& p : g_client.properties) {
            if (p && std::strcmp(p->name, names[i]) == 0) {
                SmFreeProperty(p);
                p = nullptr;
            }
        }
        std::free(names[i]);
    }
    std::free(names);
    std::erase(g_client.properties, nullptr);
}

void get_properties(SmsConn sms, SmPointer) {
    SmsReturnProperties(sms, int(g_client.properties.size()), g_client.properties.data());
}

Status new_client(SmsConn sms, SmPointer, unsigned long* mask, SmsCallbacks* callbacks,
                  char** failure_reason) {
    if (g_client.sms) {
        *failure_reason = strdup("this session manager serves one client at a time");
        return 0;
    }
    g_client.sms = sms;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
            SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    *callbacks = {};
    callbacks->register_client.callback = register_client;
    callbacks->interact_request.callback = interact_request;
    callbacks->interact_done.callback = interact_done;
    callbacks->save_yourself_request.callback = save_yourself_request;
    callbacks->save_yourself_phase2_request.callback = save_yourself_phase2_request;
    callbacks->save_yourself_done.callback = save_yourself_done;
    callbacks->close_connection.callback = close_connection;
    callbacks->set_properties.callback = set_properties;
    callbacks->delete_properties.callback = delete_properties;
    callbacks->get_properties.callback = get_properties;
    return 1;
}

// The libraries' default handlers end the program on a fatal error; a test wants to hear of it.
void ice_error(IceConn, Bool, int minor, unsigned long, int error_class, int severity, IcePointer) {
    say("error ICE message %d: class %d, severity %d", minor, error_class, severity);
}

void sms_error(SmsConn, Bool, int minor, unsigned long, int error_class, int severity, SmPointer) {
    say("error XSMP message %d: class %d, severity %d", minor, error_class, severity);
}

void io_error(IceConn) {} // IceProcessMessages then reports it, and the connection is closed

void pong(IceConn, IcePointer) {
    say("pong");
}

void close_ice(IceConn conn) {
    if (g_client.sms && SmsGetIceConnection(g_client.sms) == conn)
        forget_client();
    IceSetShutdownNegotiation(conn, False);
    IceCloseConnection(conn);
    say("disconnected");
}

void process(IceConn conn) {
    const IceProcessMessagesStatus status = IceProcessMessages(conn, nullptr, nullptr);
    if (status == IceProcessMessagesSuccess && IceConnectionStatus(conn) != IceConnectRejected &&
        IceConnectionStatus(conn) != IceConnectIOError)
        return;
    std::erase(g_connections, conn);
    if (status == IceProcessMessagesConnectionClosed) {
        // Freed by the library already.
        if (g_client.sms && SmsGetIceConnection(g_client.sms) == conn)
            g_client.sms = nullptr;
        say("disconnected");
        return;
    }
    close_ice(conn);
}

bool parse(const std::string& word, const char* const* names, int count, int* value) {
    for (int i = 0; i < count; ++i) {
        if (word == names[i]) {
            *value = i;
            return true;
        }
    }
    return false;
}

void command(const std::string& line) {
    if (!g_client.sms) {
        say("error no client for \"%s\"", line.c_str());
        return;
    }
    char verb[32] = {}, type_word[16] = {}, style_word[16] = {};
    int shutdown = 0;
    if (std::sscanf(line.c_str(), "%31s", verb) != 1)
        return;
    const std::string v = verb;
    if (v == "save-yourself") {
        // In the order of SmSaveGlobal, SmSaveLocal, SmSaveBoth and of SmInteractStyle*.
        static const char* const types[] = {"global", "local", "both"};
        static const char* const styles[] = {"none", "errors", "any"};
        int type = 0, style = 0;
        if (std::sscanf(line.c_str(), "%*s %15s %d %15s", type_word, &shutdown, style_word) != 3 ||
            !parse(type_word, types, 3, &type) || !parse(style_word, styles, 3, &style)) {
            say("error bad command \"%s\"", line.c_str());
            return;
        }
        g_client.shutdown = shutdown != 0;
        SmsSaveYourself(g_client.sms, type, shutdown ? True : False, style, False);
    } else if (v == "shutdown-cancelled") {
        g_client.shutdown = false;
        SmsShutdownCancelled(g_client.sms);
    } else if (v == "die") {
        SmsDie(g_client.sms);
    } else if (v == "ping") {
        IcePing(SmsGetIceConnection(g_client.sms), pong, nullptr);
    } else {
        say("error bad command \"%s\"", line.c_str());
        return;
    }
    IceFlush(SmsGetIceConnection(g_client.sms));
}

// One cookie for the ICE connection and one for the XSMP protocol on each of our network ids:
// kept in memory for the check, and written to the file the client reads.
bool write_authority(const char* path, int count, IceListenObj* listeners) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!file)
        return false;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        char* network_id = IceGetListenConnectionString(listeners[i]);
        for (const char* protocol : {"ICE", "XSMP"}) {
            char* cookie = IceGenerateMagicCookie(kCookieBytes);
            IceAuthDataEntry data{const_cast<char*>(protocol), network_id,
                                  const_cast<char*>(kCookieAuth), kCookieBytes, cookie};
            IceSetPaAuthData(1, &data);
            IceAuthFileEntry entry{const_cast<char*>(protocol),
                                   0,
                                   nullptr,
                                   network_id,
                                   const_cast<char*>(kCookieAuth),
                                   kCookieBytes,
                                   cookie};
            ok = ok && IceWriteAuthFileEntry(file, &entry);
            std::free(cookie);
        }
        std::free(network_id);
    }
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ICEAUTHORITY-FILE\n", argv[0]);
        return 2;
    }
    IceSetIOErrorHandler(io_error);
    IceSetErrorHandler(ice_error);
    SmsSetErrorHandler(sms_error);
    char error[256] = {};
    if (!SmsInitialize("Korvel tests", "1.0", new_client, nullptr, nullptr, sizeof error, error)) {
        std::fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    // A port name that no TCP service has: only the local transports listen, never a network
    // address.
    const std::string port = "korvel-test-sm-" + std::to_string(::getpid());
    int count = 0;
    IceListenObj* listeners = nullptr;
    if (!IceListenForWellKnownConnections(const_cast<char*>(port.c_str()), &count, &listeners,
                                          sizeof error, error)) {
        std::fprintf(stderr, "IceListenForWellKnownConnections: %s\n", error);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        char* id = IceGetListenConnectionString(listeners[i]);
        const bool local = std::strncmp(id, "local/", 6) == 0 || std::strncmp(id, "unix/", 5) == 0;
        std::free(id);
        if (!local) {
            std::fprintf(stderr, "a listener on a network transport\n");
            IceFreeListenObjs(count, listeners);
            return 1;
        }
    }
    if (!write_authority(argv[1], count, listeners)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        IceFreeListenObjs(count, listeners);
        return 1;
    }
    char* ids = IceComposeNetworkIdList(count, listeners);
    say("listening %s", ids);
    std::free(ids);

    std::string input;
    for (;;) {
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
        for (int i = 0; i < count; ++i)
            fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        const std::vector<IceConn> connections = g_connections;
        for (IceConn conn : connections)
            fds.push_back({IceConnectionNumber(conn), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            char buffer[512];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                break;
            input.append(buffer, size_t(n));
            size_t nl;
            while ((nl = input.find('\n')) != std::string::npos) {
                const std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                command(line);
            }
        }
        for (int i = 0; i < count; ++i) {
            if (!fds[size_t(1 + i)].revents)
                continue;
            IceAcceptStatus status;
            IceConn conn = IceAcceptConnection(listeners[i], &status);
            if (status == IceAcceptSuccess)
                g_connections.push_back(conn);
        }
        for (size_t i = 0; i < connections.size(); ++i)
            if (fds[size_t(1 + count) + i].revents)
                process(connections[i]);
    }
    forget_client();
    for (IceConn conn : g_connections) {
        IceSetShutdownNegotiation(conn, False);
        IceCloseConnection(conn);
    }
    IceFreeListenObjs(count, listeners);
    return 0;
}
