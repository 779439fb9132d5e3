#pragma once

// An Xvfb of the test's own on a free display number (-displayfd), for tests that need a
// screen of a given size or layout and may run beside others.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/prctl.h>

#include <csignal>

namespace testutil {

class PrivateDisplay {
public:
    PrivateDisplay() = default;
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // `screen` as Xvfb takes it, e.g. "1280x800x24". Gives the display name (":N"), or an
    // empty text when Xvfb did not come up.
    QString start(const QString& screen) {
        stop();
        _xvfb.setProgram(QStringLiteral("Xvfb"));
        // -displayfd 1: Xvfb picks a free number and writes it to its standard output.
        _xvfb.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                            QStringLiteral("-screen"), QStringLiteral("0"), screen,
                            QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                            QStringLiteral("-br")});
        _xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        _xvfb.setStandardErrorFile(QProcess::nullDevice());
        // A test that crashes must not leave its server behind.
        _xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _xvfb.start();
        if (!_xvfb.waitForStarted(10000))
            return QString();
        while (!_xvfb.canReadLine())
            if (!_xvfb.waitForReadyRead(30000))
                return QString();
        _name = QLatin1Char(':') + QString::fromLatin1(_xvfb.readLine()).trimmed();
        return _name;
    }
    QString name() const { return _name; }
    void stop() {
        if (_xvfb.state() == QProcess::NotRunning)
            return;
        _xvfb.terminate();
        if (!_xvfb.waitForFinished(5000)) {
            _xvfb.kill();
            _xvfb.waitForFinished(5000);
        }
    }

private:
    QProcess _xvfb;
    QString _name;
};

} // namespace testutil
