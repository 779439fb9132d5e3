#include "tray/app.h"

#include "core/errors.h"
#include "core/ipc.h"
#include "core/text.h"
#include "tray/capture/kept_recordings.h"
#include "tray/capture/screen_area.h"
#include "tray/capture/screencast.h"
#include "tray/log.h"
#include "tray/permissions.h"
#include "tray/service/auth.h"
#include "tray/service/wire.h"
#include "tray/ui/clipboard.h"
#include "tray/ui/history_dialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace korvel {

namespace {

const QString kTitle = QStringLiteral("Korvel");

QString recording_tooltip(int remaining) {
    return QStringLiteral("Korvel — Recording... %1s remaining").arg(remaining);
}

} // namespace

TrayApp::TrayApp(TrayAppSeams seams) : _seams(std::move(seams)) {
    _state = AppState::IDLE;
    _settings = std::make_unique<DalvoSettings>();
    _tray_icon = std::make_unique<DalvoTrayIcon>();
    _notifier = make_notifier(_tray_icon.get());
    qCInfo(lcApp, "Notifications through the %s", qUtf8Printable(_notifier->kind()));
    _hotkey =
        std::make_unique<HotkeyBridge>(_seams.hotkey_listener ? _seams.hotkey_listener() : nullptr);
    _overlay = std::make_unique<RecordingOverlay>();
    _status_overlay = std::make_unique<StatusOverlay>();
    QObject::connect(_status_overlay.get(), &StatusOverlay::result_gone, &_context,
                     [this] { _release_held_notifications(); });

    _auto_stop_timer.setSingleShot(true);
    QObject::connect(&_auto_stop_timer, &QTimer::timeout, &_context, [this] { _stop_recording(); });
    _analysis_timeout.setSingleShot(true);
    QObject::connect(&_analysis_timeout, &QTimer::timeout, &_context,
                     [this] { _on_analysis_timeout(); });
    _countdown_timer.setInterval(1000);
    QObject::connect(&_countdown_timer, &QTimer::timeout, &_context,
                     [this] { _update_countdown(); });
    _countdown_remaining = MAX_RECORDING_SECONDS;

    // A Wayland session records through the desktop's portal; the encoder's libraries load
    // now, off the main thread, rather than at the first press (the sound's only with the
    // microphone on; switched on later, the first recording with it loads them).
    _capture_route = detect_capture_route();
    if (_capture_route == CaptureRoute::SCREENCAST_PORTAL)
        warm_up_screen_encoder(_settings->mic_enabled());

    _hotkey->set_callback([this] { _toggle_recording(); });
    qCInfo(lcApp, "Hotkey callback set to _toggle_recording");

    _build_menu();
    _tray_icon->setToolTip(QStringLiteral("Korvel — Idle"));
    _tray_icon->setVisible(true);
    _tray_icon->show();
    if (_seams.as_root) {
        // Browsers refuse to run as root, so a sign-in would never open its page; the
        // recordings and the token would go to root's home, not the user's.
        const QString warning = QStringLiteral(
            "Korvel is running as root. A desktop program should run as your own user: as root "
            "the browser will not open for the sign-in, and recordings and the sign-in go to "
            "root's home.");
        qCWarning(lcApp, "%s", qUtf8Printable(warning));
        _notify(warning, QSystemTrayIcon::Warning, 8000);
    }

    // Under Wayland the compositor owns the keyboard: ask it through its shortcuts portal.
    // First, so that no toggle from outside arrives while the portal is being waited for.
    const bool wayland = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    const bool portal = wayland && _bind_through_portal();
    // Other programs of the session may toggle too: `dalvo --toggle`, bound to a key in the
    // desktop's own settings, is the way in where no global hotkey can be had.
    _offer_toggle();
    PermissionMap permissions = check_permissions();
    const QString accessibility = QStringLiteral("accessibility");
    // Without X11 the listener cannot start; the dialog is for a desktop that leaves no way in.
    const bool x11_hotkey = permissions.value(accessibility, true);
    if (!x11_hotkey && (portal || _toggle_service))
        permissions[accessibility] = true;
    for (bool granted : permissions) {
        if (!granted) {
            show_permission_dialog(permissions);
            break;
        }
    }
    // Recordings a previous run could not have analysed are offered from the start.
    make_recordings_private();
    _notify_kept_note(_refresh_kept_recordings());
    // Under Wayland an X11 listener sees only the keys that go to X11 windows.
    if (wayland && !portal && _toggle_service)
        _tell_about_toggle();
    // Last, so no press reaches the controller before it is complete.
    if (!portal && (x11_hotkey || !_toggle_service))
        _hotkey->start();
}

bool TrayApp::_bind_through_portal() {
    std::unique_ptr<HotkeyListener> listener =
        _seams.hotkey_listener
            ? nullptr
            : make_portal_hotkey_listener(HotkeyBridge::combination_for(running_os()));
    if (!listener)
        return false;
    auto bridge = std::make_unique<HotkeyBridge>(std::move(listener));
    bridge->set_callback([this] { _toggle_recording(); });
    try {
        bridge->start();
    } catch (const std::exception& e) {
        qCInfo(lcApp, "No global hotkey through the desktop's shortcuts portal: %s", e.what());
        return false;
    }
    _hotkey = std::move(bridge);
    return true;
}

void TrayApp::_offer_toggle() {
    try {
        _toggle_service = offer_toggle_service([this] {
            qCInfo(lcApp, "Toggle requested over the session bus");
            _hotkey->post_press();
        });
        qCInfo(lcApp, "Toggle offered on the session bus as %s (dalvo --toggle)", TOGGLE_SERVICE);
    } catch (const std::exception& e) {
        qCInfo(lcApp, "No toggle on the session bus: %s", e.what());
    }
}

void TrayApp::_tell_about_toggle() {
    const QString hint = QStringLiteral(
        "This desktop gives Korvel no global hotkey. Bind the command \"dalvo --toggle\" to "
        "Ctrl+Shift+Space in your keyboard settings (the README shows how).");
    qCInfo(lcApp, "%s", qUtf8Printable(hint));
    if (_settings->toggle_hint_shown())
        return;
    _notify(hint, QSystemTrayIcon::Information, 8000);
    _settings->set_toggle_hint_shown(true);
}

TrayApp::~TrayApp() {
    // A worker still uploading must outlive us: a QThread destroyed while it runs aborts the
    // process. Cut it loose; main ends the process without waiting for it.
    for (const Uploads::Running& upload : _uploads.running) {
        UploadWorker* worker = upload.worker;
        QObject::disconnect(worker, nullptr, &_context, nullptr);
        if (worker->isRunning())
            worker->setParent(nullptr);
        else
            delete worker;
    }
}

bool TrayApp::uploads_running() const {
    return std::any_of(_uploads.running.begin(), _uploads.running.end(),
                       [](const Uploads::Running& upload) { return upload.worker->isRunning(); });
}

void TrayApp::_build_menu() {
    _menu = std::make_unique<QMenu>();
    _status_action = _menu->addAction(QStringLiteral("Idle"));
    _status_action->setEnabled(false);
    _menu->addSeparator();
    _mic_action = _menu->addAction(QStringLiteral("Enable mic"));
    _mic_action->setCheckable(true);
    _mic_action->setChecked(_settings->mic_enabled());
    QObject::connect(_mic_action, &QAction::triggered, &_context,
                     [this](bool checked) { _toggle_mic(checked); });
    _menu->addSeparator();
    _history_action = _menu->addAction(QStringLiteral("Session History"));
    QObject::connect(_history_action, &QAction::triggered, &_context, [this] { _show_history(); });
    _menu->addSeparator();
    _last_session_action = _menu->addAction(QStringLiteral("No recent session"));
    _last_session_action->setEnabled(false);
    _menu->addSeparator();
    _quit_action = _menu->addAction(QStringLiteral("Quit"));
    QObject::connect(_quit_action, &QAction::triggered, &_context, [this] { _quit(); });
    _tray_icon->setContextMenu(_menu.get());
}

void TrayApp::_toggle_mic(bool checked) {
    _settings->set_mic_enabled(checked);
}

void TrayApp::shut_down(const char* why) {
    if (_quitting)
        return;
    qCInfo(lcApp, "Shutting down (%s) in state %s", why, state_name(_state));
    _quit();
}

void TrayApp::_quit() {
    _quitting = true;
    _hotkey->stop();
    if (_capture && _capture->is_recording())
        _capture->stop();
    QApplication::quit();
}

void TrayApp::_present(AppState state, const QString& tooltip) {
    static const char* const status_texts[] = {"Idle", "Recording...", "Analyzing...", "Ready"};
    _tray_icon->set_state(state);
    _tray_icon->setToolTip(tooltip);
    _status_action->setText(QString::fromLatin1(status_texts[static_cast<int>(state)]));
    _set_state(state);
}

void TrayApp::_set_state(AppState state) {
    const bool changed = state != _state;
    _state = state;
    if (changed)
        emit state_changed(state);
}

void TrayApp::_notify(QString text, QSystemTrayIcon::MessageIcon icon, int ms, const QString& note,
                      std::function<void()> on_click) {
    // Desktops that show one notification at a time would hide the first of two sent at once:
    // a note from the kept-recordings scan rides with the outcome it came with.
    if (!note.isEmpty()) {
        text += QLatin1Char('\n') + note;
        icon = QSystemTrayIcon::Warning;
        ms = 8000;
    }
    _announce(text, icon, ms);
    Notification notification{text, icon, ms, std::move(on_click)};
    if (_pill_on_screen() || !_held_notifications.empty()) {
        qCDebug(lcApp, "Notification waits for the pill on screen");
        _held_notifications.push_back(std::move(notification));
        return;
    }
    _notifier->show(kTitle, notification.text, notification.icon, notification.ms,
                    std::move(notification.on_click), {});
}

void TrayApp::_announce(const QString& text, QSystemTrayIcon::MessageIcon icon, int ms) {
    qCDebug(lcApp, "Notification (%s, %d ms): %s",
            icon == QSystemTrayIcon::Warning ? "warning" : "information", ms, qUtf8Printable(text));
    emit notified(text, icon, ms);
}

void TrayApp::_notify_during_recording(const QString& text) {
    // News of the recording itself (it goes without sound) cannot wait for its end: the REC
    // pill steps aside instead and comes back when the notification has gone.
    _announce(text, QSystemTrayIcon::Warning, 8000);
    ++_recording_notifications_up;
    if (_overlay->isVisible()) {
        _overlay->stop();
        _rec_pill_waiting = true;
    }
    _notifier->show(kTitle, text, QSystemTrayIcon::Warning, 8000, {}, [this] {
        if (--_recording_notifications_up == 0 && _rec_pill_waiting)
            _show_rec_pill();
    });
}

bool TrayApp::_pill_on_screen() const {
    return _overlay->isVisible() || _rec_pill_waiting || _status_overlay->showing_result();
}

void TrayApp::_release_held_notifications() {
    while (!_held_notifications.empty() && !_pill_on_screen()) {
        Notification next = std::move(_held_notifications.front());
        _held_notifications.pop_front();
        _notifier->show(kTitle, next.text, next.icon, next.ms, std::move(next.on_click), {});
    }
}

void TrayApp::_show_rec_pill() {
    _rec_pill_waiting = false;
    if (_state == AppState::RECORDING)
        _overlay->start(_rec_pill_screen, MAX_RECORDING_SECONDS - _countdown_remaining);
}

QString TrayApp::_enter_idle() {
    _present(AppState::IDLE, QStringLiteral("Korvel — Idle"));
    return _refresh_kept_recordings();
}

void TrayApp::_notify_kept_note(const QString& note) {
    if (!note.isEmpty())
        _notify(note, QSystemTrayIcon::Warning, 8000);
}

void TrayApp::_toggle_recording() {
    qCInfo(lcApp, "_toggle_recording called, current state=%s", state_name(_state));
    if (_starting) {
        qCInfo(lcApp, "Press ignored: the recording is still starting");
        return;
    }
    switch (_state) {
    case AppState::IDLE:
    case AppState::READY:
        _start_recording();
        break;
    case AppState::RECORDING:
        _stop_recording();
        break;
    case AppState::PROCESSING:
        break;
    }
}

void TrayApp::_start_recording() {
    qCInfo(lcApp, "IDLE -> RECORDING");
    _tray_icon->set_state(AppState::RECORDING);
    _status_action->setText(QStringLiteral("Recording..."));
    _set_state(AppState::RECORDING);
    _capture =
        std::make_unique<ScreenCapture>(_settings->mic_enabled(), _capture_route, _seams.capture);
    // The desktop may end the screencast: the file is finished and analysed as after a press.
    _capture->set_ended_callback([this] {
        if (_state == AppState::RECORDING && !_starting)
            _stop_recording();
    });
    // Once per recording, from the probe before the start or from ffmpeg ending at once.
    _capture->set_mic_warning([this](const QString& text) { _notify_during_recording(text); });
    try {
        _starting = true;
        _capture->start();
        _starting = false;
    } catch (const std::exception& e) {
        _starting = false;
        // Without a running recorder there is nothing to stop: back to IDLE at once and say why.
        const QString text = error_text(e);
        qCCritical(lcApp, "Recording failed: %s", qUtf8Printable(text));
        const QString note = _enter_idle();
        _status_overlay->show_failed(QStringLiteral("Recording failed"));
        _notify(QStringLiteral("Recording failed: ") + text, QSystemTrayIcon::Warning, 8000, note);
        return;
    }
    // Both pills appear on the screen being recorded.
    QScreen* screen = _capture->area() ? screen_showing(*_capture->area()) : nullptr;
    if (_recording_notifications_up > 0) {
        qCInfo(lcApp, "REC pill waits for the start's notification to go");
        _rec_pill_waiting = true;
        _rec_pill_screen = screen;
    } else {
        _overlay->start(screen);
    }
    _status_overlay->set_screen(screen);
    _auto_stop_timer.start(_seams.recording_limit_ms);
    _countdown_remaining = MAX_RECORDING_SECONDS;
    _countdown_timer.start();
    _tray_icon->setToolTip(recording_tooltip(_countdown_remaining));
}

void TrayApp::_update_countdown() {
    _countdown_remaining -= 1;
    _tray_icon->setToolTip(recording_tooltip(_countdown_remaining));
}

void TrayApp::_stop_recording() {
    qCInfo(lcApp, "RECORDING -> PROCESSING (stopping capture)");
    _auto_stop_timer.stop();
    _countdown_timer.stop();
    _overlay->stop();
    _rec_pill_waiting = false;
    _present(AppState::PROCESSING, QStringLiteral("Korvel -- Analyzing..."));
    _status_overlay->show_analyzing();
    _release_held_notifications();
    // Let the PROCESSING look reach the screen, and let a pending press see PROCESSING,
    // before the main thread blocks on ffmpeg.
    QCoreApplication::processEvents();
    if (_capture) {
        qCInfo(lcApp, "Calling capture.stop()...");
        _last_recording_path = _capture->stop();
        qCInfo(lcApp, "capture.stop() returned: %s",
               _last_recording_path ? qUtf8Printable(*_last_recording_path) : "None");
    }
    if (_last_recording_path && QFileInfo(*_last_recording_path).isFile()) {
        const QString& path = *_last_recording_path;
        const RecordingCheck check = check_recording(path);
        if (check.state == RecordingCheck::FINISHED) {
            _hand_off(path);
            return;
        }
        if (check.state == RecordingCheck::NO_PICTURE) {
            // A stop right after the start: nothing to analyse, nothing worth keeping.
            qCWarning(lcApp, "Recording %s holds no picture; removed", qUtf8Printable(path));
            QFile::remove(path);
            _status_overlay->show_failed(QStringLiteral("Recording too short"));
            const QString note = _enter_idle();
            _notify(QStringLiteral("Recording too short: it ended before its first picture. "
                                   "Record for at least a second."),
                    QSystemTrayIcon::Warning, 8000, note);
            return;
        }
        // The analysis could not read it either; the scan below moves it aside and says so.
        qCWarning(lcApp, "Recording %s %s; not sent", qUtf8Printable(path),
                  qUtf8Printable(check.why));
    } else {
        qCWarning(lcApp, "No recording file found, resetting to IDLE");
    }
    _status_overlay->show_failed(QStringLiteral("Recording failed"));
    _notify_kept_note(_enter_idle());
}

void TrayApp::_hand_off(const QString& recording_path) {
    qCInfo(lcApp, "Recording file exists (%lld bytes), starting upload...",
           static_cast<long long>(QFileInfo(recording_path).size()));
    auto* worker =
        new UploadWorker(recording_path, QString(), QString(), get_token().value_or(QString()));
    _uploads.awaited = worker;
    _uploads.running.push_back({worker, recording_path});
    QObject::connect(
        worker, &UploadWorker::diagnosis_ready, &_context,
        [this, worker](const PreparedDiagnosis& d) { _on_worker_diagnosis(worker, d); });
    QObject::connect(worker, &UploadWorker::diagnosis_refused, &_context,
                     [this, worker](const QString& why) { _on_worker_refusal(worker, why); });
    QObject::connect(
        worker, &UploadWorker::upload_failed, &_context,
        [this, worker](const UploadFailure& failure) { _on_worker_failure(worker, failure); });
    // Every worker lives until its thread has finished, even after the next hand-off.
    QObject::connect(worker, &QThread::finished, &_context, [this, worker] {
        auto& running = _uploads.running;
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [worker](const Uploads::Running& upload) {
                                         return upload.worker == worker;
                                     }),
                      running.end());
        if (_uploads.awaited == worker)
            _uploads.awaited = nullptr;
        worker->deleteLater();
        // A worker that outlived its analysis may have left its file behind, or taken it.
        if (_state == AppState::IDLE || _state == AppState::READY)
            _notify_kept_note(_refresh_kept_recordings());
    });
    worker->start();
    qCInfo(lcApp, "Upload worker started");
    _analysis_timeout.start(_seams.analysis_timeout_ms);
}

bool TrayApp::_is_awaited(const UploadWorker* worker) const {
    return worker == _uploads.awaited && _state == AppState::PROCESSING;
}

void TrayApp::_on_worker_diagnosis(UploadWorker* worker, const PreparedDiagnosis& diagnosis) {
    if (_is_awaited(worker)) {
        _uploads.awaited = nullptr;
        _on_diagnosis_ready(diagnosis);
        return;
    }
    // A late diagnosis: the worker has already deleted the recording, so dropping it would
    // lose the user's work. Deliver it, but leave a recording or a newer analysis alone.
    qCWarning(lcApp, "Late diagnosis received while %s", state_name(_state));
    if (_state == AppState::IDLE || _state == AppState::READY)
        _on_diagnosis_ready(diagnosis);
    else
        _deliver(diagnosis, /*touch_state=*/false);
}

void TrayApp::_on_worker_failure(UploadWorker* worker, const UploadFailure& failure) {
    if (_is_awaited(worker)) {
        _uploads.awaited = nullptr;
        _on_upload_failed(failure);
        return;
    }
    // The user was already told (timeout) or has moved on; a stale failure changes nothing.
    qCWarning(lcApp, "Late upload failure ignored: %s", qUtf8Printable(failure_log_text(failure)));
}

// The diagnosis arrived but cannot be saved; its recording was kept for another try.
void TrayApp::_on_worker_refusal(UploadWorker* worker, const QString& reason) {
    qCCritical(lcApp, "Could not write the diagnosis file: %s", qUtf8Printable(reason));
    const bool awaited = _is_awaited(worker);
    if (awaited) {
        _uploads.awaited = nullptr;
        _analysis_timeout.stop();
    }
    // A late one still tells the user, but leaves a recording or a newer analysis alone.
    _report_delivery_failure(reason, /*copied=*/false,
                             /*touch_state=*/awaited || _state == AppState::IDLE ||
                                 _state == AppState::READY);
}

void TrayApp::_on_analysis_timeout() {
    if (_state != AppState::PROCESSING)
        return;
    qCCritical(lcApp, "Analysis timed out after 60s");
    _uploads.awaited = nullptr;
    _on_upload_failed(UploadFailure{UploadFailureKind::TIMED_OUT,
                                    QStringLiteral("Analysis timed out. Try again.")});
}

void TrayApp::_on_diagnosis_ready(const PreparedDiagnosis& diagnosis) {
    _analysis_timeout.stop();
    qCInfo(lcApp, "PROCESSING -> READY (diagnosis received)");
    qCInfo(lcApp, "Diagnosis summary: %s",
           diagnosis.summary ? qUtf8Printable(*diagnosis.summary) : "???");
    _deliver(diagnosis, /*touch_state=*/true);
}

void TrayApp::_deliver(const PreparedDiagnosis& diagnosis, bool touch_state) {
    QString failure;
    try {
        write_diagnosis_text(diagnosis.ipc_text); // before the clipboard: the MCP server reads it
    } catch (const std::exception& e) {
        failure = error_text(e);
        qCCritical(lcApp, "Could not write the diagnosis file: %s", qUtf8Printable(failure));
    }
    bool copied = false;
    bool delivered = false;
    try {
        copied = copy_markdown(diagnosis.markdown);
        delivered = true;
        qCInfo(lcApp, "Clipboard copy: %s", copied ? "SUCCESS" : "FAILED (fell back to disk)");
    } catch (const std::exception& e) {
        const QString text = error_text(e);
        qCCritical(lcApp, "Could not deliver the diagnosis: %s", qUtf8Printable(text));
        failure = failure.isEmpty() ? text : failure + QStringLiteral("; ") + text;
    }

    if (delivered) {
        const QString summary = diagnosis.summary.value_or(QString());
        if (!summary.isEmpty()) {
            _last_session_action->setText(QStringLiteral("Last: ") +
                                          first_code_points(summary, 60));
            _last_session_action->setEnabled(true);
        }
        if (!copied)
            _add_open_diagnosis_entry();
    }

    if (!failure.isEmpty()) {
        _report_delivery_failure(failure, copied, touch_state);
        return;
    }

    QString note;
    if (touch_state) {
        if (copied)
            _status_overlay->show_copied();
        else
            _status_overlay->show_failed(QStringLiteral("Saved to file (clipboard unavailable)"));
        _present(AppState::READY, QStringLiteral("Korvel -- Ready"));
        note = _refresh_kept_recordings();
    }
    _notify(QStringLiteral("Analysis complete -- paste into any AI tool"),
            QSystemTrayIcon::Information, 5000, note);
}

void TrayApp::_report_delivery_failure(const QString& failure, bool copied, bool touch_state) {
    // Never leave the user waiting in PROCESSING: say what went wrong and be ready again.
    QString note;
    if (touch_state) {
        _status_overlay->show_failed(QStringLiteral("Could not save diagnosis"));
        note = _enter_idle();
    }
    QString text = QStringLiteral("Could not save the diagnosis: ") + failure;
    if (copied)
        text += QStringLiteral(" (it is on the clipboard)");
    _notify(text, QSystemTrayIcon::Warning, 8000, note);
}

void TrayApp::_add_open_diagnosis_entry() {
    if (_open_diagnosis_action)
        return; // one entry, reused by every later fallback
    _open_diagnosis_action = _menu->addAction(QStringLiteral("Open diagnosis"));
    QObject::connect(_open_diagnosis_action, &QAction::triggered, &_context,
                     [this] { _open_diagnosis(); });
}

void TrayApp::_open_diagnosis() {
    const QString path = FALLBACK_PATH();
    if (!QFileInfo(path).isFile()) {
        _notify(QStringLiteral("The saved diagnosis is gone: ") + path, QSystemTrayIcon::Warning,
                5000);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        _notify(QStringLiteral("Could not open ") + path, QSystemTrayIcon::Warning, 5000);
}

void TrayApp::_on_upload_failed(const UploadFailure& failure) {
    _analysis_timeout.stop();
    qCCritical(lcApp, "Upload/analysis FAILED: %s", qUtf8Printable(failure_log_text(failure)));
    const FailureNotice notice = failure_notice(failure);
    _status_overlay->show_failed(notice.pill);
    _notify(notice.notification, QSystemTrayIcon::Warning, 8000, _enter_idle());
}

void TrayApp::_show_history() {
    const std::optional<QString> token = get_token();
    if (!token || token->isEmpty()) {
        // Where the desktop reports clicks on notifications, this one leads to the sign-in.
        _notify(QStringLiteral("Please sign in first."), QSystemTrayIcon::Warning, 5000, QString(),
                [this] { _on_message_clicked(); });
        return;
    }
    HistoryDialog dialog(*token);
    dialog.exec();
}

void TrayApp::_on_message_clicked() {
    qCInfo(lcApp, "Sign-in requested from the notification");
    // The sign-in may outlive this controller (Quit while the browser is open).
    QPointer<QObject> alive(&_context);
    open_signup(
        [this, alive](bool ok, const QString& message) {
            if (!alive)
                return;
            if (ok)
                _notify(QStringLiteral("Signed in."), QSystemTrayIcon::Information, 5000);
            else
                _notify(QStringLiteral("Sign-in failed: ") + message, QSystemTrayIcon::Warning,
                        8000);
        },
        // The address too: a browser may not appear (none installed, or one that refuses to
        // start), and the sign-in still works from one opened by hand.
        [this](const QString& url) {
            _notify(QStringLiteral("Opening the sign-in page in your browser. If none opens, "
                                   "open this address:\n") +
                        url,
                    QSystemTrayIcon::Information, 8000);
        },
        [this, alive](const QString& url, const QString& why) {
            if (!alive)
                return;
            _notify(QStringLiteral("The browser could not be started (%1). To sign in, open this "
                                   "address in a browser:\n%2")
                        .arg(why, url),
                    QSystemTrayIcon::Warning, 8000);
        });
}

QSet<QString> TrayApp::_uploading() const {
    QSet<QString> paths;
    for (const Uploads::Running& upload : _uploads.running)
        paths.insert(QFileInfo(upload.recording).absoluteFilePath());
    return paths;
}

QString TrayApp::_refresh_kept_recordings() {
    // Files still being written or uploaded are not "kept" yet.
    QSet<QString> busy;
    if (_capture && _capture->output_path() &&
        (_state == AppState::RECORDING || _capture->is_recording()))
        busy.insert(QFileInfo(*_capture->output_path()).absoluteFilePath());
    busy.unite(_uploading());
    const KeptRecordings found = scan_kept_recordings(busy);
    _show_kept_count(found.kept.size());
    if (found.damaged.isEmpty())
        return QString();
    return QStringLiteral("%1 recording(s) could not be analysed because they were not "
                          "finished; moved to %2")
        .arg(found.damaged.size())
        .arg(QDir::toNativeSeparators(damaged_dir()));
}

void TrayApp::_show_kept_count(qsizetype count) {
    if (count == 0) {
        if (_kept_action) {
            _menu->removeAction(_kept_action);
            delete _kept_action;
            _kept_action = nullptr;
        }
        return;
    }
    if (!_kept_action) {
        // Right below Quit, before an "Open diagnosis" entry: the specified entries keep
        // their places.
        _kept_action = new QAction(_menu.get());
        const QList<QAction*> actions = _menu->actions();
        const qsizetype quit_at = actions.indexOf(_quit_action);
        QAction* before =
            quit_at >= 0 && quit_at + 1 < actions.size() ? actions[quit_at + 1] : nullptr;
        _menu->insertAction(before, _kept_action);
        QObject::connect(_kept_action, &QAction::triggered, &_context,
                         [this] { _analyze_kept_recording(); });
    }
    _kept_action->setText(QStringLiteral("Analyze kept recording (%1)").arg(count));
}

void TrayApp::_analyze_kept_recording() {
    if (_state != AppState::IDLE && _state != AppState::READY) {
        qCInfo(lcApp, "Analyze kept recording ignored in state %s", state_name(_state));
        return;
    }
    const KeptRecordings found = scan_kept_recordings(_uploading());
    if (found.kept.isEmpty()) {
        _notify_kept_note(_refresh_kept_recordings());
        return;
    }
    const QString path = found.kept.first();
    qCInfo(lcApp, "%s -> PROCESSING (kept recording %s)", state_name(_state), qUtf8Printable(path));
    // The same road as after a second press, from the moment the file exists.
    _present(AppState::PROCESSING, QStringLiteral("Korvel -- Analyzing..."));
    _status_overlay->show_analyzing();
    _last_recording_path = path;
    _show_kept_count(found.kept.size() - 1); // this one is on its way
    _hand_off(path);
}

} // namespace korvel
