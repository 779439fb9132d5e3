# shellcheck shell=bash
# An application's error dialog over an empty desktop.
scene() {
    dialog "Could not save /srv/reports/q4-summary.ods: Permission denied (error 13)."
}
