#pragma once

#include <QObject>

class QSocketNotifier;

namespace korvel {

// Turns SIGTERM, SIGINT and SIGHUP (log-out, shutdown, Ctrl+C in the terminal) into the
// signal `requested` on the main thread, so the program ends the way Quit does instead of
// dying with a recording half written. The handler only writes the signal's number to a pipe
// (async-signal-safe); the event loop reads it. One instance per process; on systems without
// these signals it does nothing.
class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    ShutdownSignals();
    ~ShutdownSignals() override;
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

signals:
    void requested(int signal_number);

private:
    void _drain();
    QSocketNotifier* _notifier = nullptr;
};

} // namespace korvel
