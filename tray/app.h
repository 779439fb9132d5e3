#pragma once

#include "core/prepared_diagnosis.h"
#include "tray/app_state.h"
#include "tray/capture/capture.h"
#include "tray/config.h"
#include "tray/hotkey/hotkey.h"
#include "tray/hotkey/toggle_service.h"
#include "tray/service/uploader.h"
#include "tray/ui/notifier.h"
#include "tray/ui/recording_overlay.h"
#include "tray/ui/status_overlay.h"
#include "tray/ui/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvel {

// What tests replace in a TrayApp; the program passes none, and keeps the platform's hotkey
// listener, 60 s for the recording and the analysis, and the running system for the capture.
struct TrayAppSeams {
    std::function<std::unique_ptr<HotkeyListener>()> hotkey_listener;
    int recording_limit_ms = MAX_RECORDING_SECONDS * 1000;
    int analysis_timeout_ms = 60000;
    CaptureEnvironment capture;
    // The process runs as root (main asks the system): the user is told why a desktop program
    // should not.
    bool as_root = false;
};

// The application controller: owns every long-lived component and runs the session.
class TrayApp : public QObject {
    Q_OBJECT
public:
    explicit TrayApp(TrayAppSeams seams = {});
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    AppState state() const { return _state; }
    // Ends the program the way Quit does (a running recording is finished and kept); for the
    // termination signals and the session's end. After Quit, or a first call, it does nothing.
    void shut_down(const char* why);
    // True while an upload thread still runs; main then ends without waiting for it.
    bool uploads_running() const;

signals:
    // Each change of the state, after the icon and the status entry show it.
    void state_changed(AppState state);
    // Every notification the user is given, when it is decided (it may reach the screen later,
    // after a pill it would cover).
    void notified(const QString& text, QSystemTrayIcon::MessageIcon icon, int ms);

private:
    friend class TrayAppProbe; // tests

    void _build_menu();
    void _toggle_mic(bool checked);
    void _quit();
    void _toggle_recording();
    void _offer_toggle();
    bool _bind_through_portal();
    void _tell_about_toggle();
    void _start_recording();
    void _stop_recording();
    void _update_countdown();
    void _hand_off(const QString& recording_path);
    bool _is_awaited(const UploadWorker* worker) const;
    void _on_worker_diagnosis(UploadWorker* worker, const PreparedDiagnosis& diagnosis);
    void _on_worker_failure(UploadWorker* worker, const UploadFailure& failure);
    void _on_worker_refusal(UploadWorker* worker, const QString& reason);
    void _report_delivery_failure(const QString& failure, bool copied, bool touch_state);
    void _deliver(const PreparedDiagnosis& diagnosis, bool touch_state);
    void _add_open_diagnosis_entry();
    void _on_analysis_timeout();
    void _on_diagnosis_ready(const PreparedDiagnosis& diagnosis);
    void _on_upload_failed(const UploadFailure& failure);
    void _show_history();
    void _on_message_clicked();
    // The note on damaged recordings that the scan moved aside, for the caller's notification.
    QString _refresh_kept_recordings();
    // The recordings that running workers are uploading: not kept ones.
    QSet<QString> _uploading() const;
    void _notify_kept_note(const QString& note);
    void _analyze_kept_recording();
    void _show_kept_count(qsizetype count);
    void _open_diagnosis();
    QString _enter_idle(); // returns the kept-recordings scan's note
    // The one way a notification reaches the user. `on_click` runs when the user clicks it.
    void _notify(QString text, QSystemTrayIcon::MessageIcon icon, int ms,
                 const QString& note = QString(), std::function<void()> on_click = {});
    void _present(AppState state, const QString& tooltip);
    void _set_state(AppState state);
    // Notifications and pills share the screen's top-right corner (where desktops put their
    // notifications too), so neither covers the other: a notification waits while the REC
    // pill or an outcome pill is up, and the REC pill waits for what the recording itself
    // notifies (the microphone's failure).
    struct Notification {
        QString text;
        QSystemTrayIcon::MessageIcon icon;
        int ms;
        std::function<void()> on_click;
    };
    bool _pill_on_screen() const;
    void _announce(const QString& text, QSystemTrayIcon::MessageIcon icon, int ms);
    void _notify_during_recording(const QString& text);
    void _release_held_notifications();
    void _show_rec_pill();

    // Receives queued deliveries (worker signals, menu) on the main thread; owns nothing.
    QObject _context;
    TrayAppSeams _seams;
    AppState _state = AppState::IDLE;
    bool _starting = false; // a start waits for the desktop; presses meanwhile are ignored
    bool _quitting = false; // Quit or a shutdown has begun
    std::unique_ptr<DalvoSettings> _settings;
    std::unique_ptr<DalvoTrayIcon> _tray_icon;
    std::unique_ptr<Notifier> _notifier;          // chosen once, at start
    std::deque<Notification> _held_notifications; // waiting for a pill to go
    int _recording_notifications_up = 0;          // of the recording itself, still on screen
    bool _rec_pill_waiting = false;               // recording, its pill waits for those
    QPointer<QScreen> _rec_pill_screen;
    std::unique_ptr<HotkeyBridge> _hotkey;
    CaptureRoute _capture_route = CaptureRoute::FFMPEG; // decided once, at start
    std::unique_ptr<ToggleService> _toggle_service;     // null where it could not be offered
    std::unique_ptr<ScreenCapture> _capture;
    std::optional<QString> _last_recording_path;
    // Every worker whose thread has not finished, with its recording, and the one whose answer
    // is still expected (the latest hand-off, until it answers or the analysis times out).
    struct Uploads {
        struct Running {
            UploadWorker* worker;
            QString recording;
        };
        std::vector<Running> running;
        UploadWorker* awaited = nullptr;
    };
    Uploads _uploads;
    std::unique_ptr<RecordingOverlay> _overlay;
    std::unique_ptr<StatusOverlay> _status_overlay;
    QTimer _auto_stop_timer;
    QTimer _analysis_timeout;
    QTimer _countdown_timer;
    int _countdown_remaining = MAX_RECORDING_SECONDS;
    std::unique_ptr<QMenu> _menu;
    QAction* _status_action = nullptr;
    QAction* _mic_action = nullptr;
    QAction* _history_action = nullptr;
    QAction* _last_session_action = nullptr;
    QAction* _open_diagnosis_action = nullptr;
    QAction* _quit_action = nullptr;
    QAction* _kept_action = nullptr; // "Analyze kept recording (N)" while such files exist
};

} // namespace korvel
