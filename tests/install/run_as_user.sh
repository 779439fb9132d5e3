#!/usr/bin/env bash
# ctest entry: scripts/run.sh started with sudo runs the programs as the user who started it,
# with that user's home (the test user korvel-run, created when missing); started as root
# without sudo, as root. The real analyzer is started by the run command; a stand-in tray
# records who it runs as and asks the analyzer, then quits, which ends the run.
# Usage: run_as_user.sh SOURCE_DIR ANALYZER
set -euo pipefail
source_dir=$1
analyzer=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to start the run command as another user"; exit 77; }
for tool in useradd setpriv dbus-daemon curl; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

user=korvel-run
id "$user" >/dev/null 2>&1 ||
    useradd --system --create-home --home-dir "/home/$user" --shell /usr/sbin/nologin "$user"
user_home=$(getent passwd "$user" | cut -d: -f6)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-run-as-user.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/checkout/scripts" "$work/programs" "$work/reports" "$work/roothome"
chmod 1777 "$work/reports"
cp "$source_dir"/scripts/{run.sh,deps.sh,session-bus.conf} "$work/checkout/scripts/"
chown -R "$user:" "$work/checkout"
cp "$analyzer" "$work/programs/korvel-analyzer"
cat >"$work/programs/dalvo" <<'TRAY'
#!/usr/bin/env bash
# Stands in for the tray: who runs it, with which home and settings, and the analyzer's answer.
{
    echo "user=$(id -un)"
    echo "home=$HOME"
    echo "capture=${KORVEL_CAPTURE:-}"
    echo "history_owner=$(stat -c %U "$HOME/.local/share/korvel/history.sqlite3" 2>&1)"
    echo "logs_owner=$(stat -c %U "$HOME/.local/state/korvel" 2>&1)"
    echo "analyzer=$(curl -s -o /dev/null -w '%{http_code}' "$KORVEL_API_URL/sessions/history")"
} >"$1"
TRAY
chmod 755 "$work/programs"/*

failures=0
# case: name | SUDO_USER | HOME it starts with | user expected | home expected
cases=(
    "started with sudo|$user|/root|$user|$user_home"
    "started as root without sudo||$work/roothome|root|$work/roothome"
    "started by root with sudo|root|$work/roothome|root|$work/roothome"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name sudo_user start_home want_user want_home <<<"$row"
    rm -rf "$user_home/.local" "$work/roothome/.local"
    report=$work/reports/${name// /_}
    # DISPLAY names a display nobody opens: the stand-in tray draws nothing.
    status=0
    env -i PATH="$PATH" HOME="$start_home" DISPLAY=:99 SUDO_USER="$sudo_user" \
        KORVEL_ANALYZER_PORT=0 KORVEL_PROGRAMS="$work/programs" \
        bash "$work/checkout/scripts/run.sh" "$report" >"$work/out" 2>&1 || status=$?
    expected=$(printf '%s\n' "user=$want_user" "home=$want_home" "capture=native" \
        "history_owner=$want_user" "logs_owner=$want_user" "analyzer=401")
    if [ "$status" -eq 0 ] && [ -f "$report" ] && [ "$(cat "$report")" = "$expected" ]; then
        echo "ok   $name: runs as $want_user with home $want_home"
    else
        echo "FAIL $name (status $status); expected:"
        echo "$expected"
        echo "got:"
        cat "$report" 2>/dev/null || true
        cat "$work/out"
        failures=$((failures + 1))
    fi
done

# Where it cannot run as the user, a clear message before anything starts.
cp -r "$work/checkout" "$work/private"
chown -R root: "$work/private"
chmod 700 "$work/private"
# case: name | SUDO_USER | checkout | message
refusals=(
    "an unknown user who started sudo|korvel-nosuch-user|$work/checkout|(korvel-nosuch-user) is unknown"
    "a checkout the user cannot read|$user|$work/private|cannot read this checkout"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r name sudo_user checkout message <<<"$row"
    status=0
    out=$(env -i PATH="$PATH" HOME="$work/roothome" DISPLAY=:99 SUDO_USER="$sudo_user" \
        KORVEL_PROGRAMS="$work/programs" bash "$checkout/scripts/run.sh" "$work/reports/none" \
        2>&1) || status=$?
    if [ "$status" -eq 1 ] && [[ $out == *"$message"* ]] && [ ! -e "$work/reports/none" ]; then
        echo "ok   $name: refused"
    else
        echo "FAIL $name (status $status): $out"
        failures=$((failures + 1))
    fi
done
rm -rf "$user_home/.local"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
