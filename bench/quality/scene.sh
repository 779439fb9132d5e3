# shellcheck shell=bash
# Sourced by run.sh: the private desktop the recordings are made on, and the helpers the cases
# (cases/NAME.sh, each defining `scene`) use to put things on screen.
#   scene_env_start / scene_env_stop      Xvfb 1920x1080, PulseAudio null sink, a HOME of its own
#   record_case NAME DIR                  DIR/NAME.mp4 and DIR/NAME.screen (the text shown)
# Helpers for a scene: terminal, browser, dialog, gtk_dialog, serve (what they start goes into scene_pids,
# what they show into the case's .screen file).

env_pids=()
scene_pids=()
recorder_pid=""
scene_env_start() {
    env_dir=$(mktemp -d)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$env_dir/display" 2>/dev/null &
    env_pids+=($!)
    wait_for 20 test -s "$env_dir/display"
    export DISPLAY=":$(head -n1 "$env_dir/display")"
    # Sound: what flite plays into the null sink is what the recorder's microphone hears.
    source bench/null_sound.sh
    start_null_sound "$env_dir"
    env_pids+=("$pulse_pid")
    export HOME=$env_dir/home
    mkdir -p "$HOME"
    cp "$env_dir/asoundrc" "$HOME/.asoundrc"
    trap scene_env_stop EXIT
}
# What a case started, also when it failed half-way (a scene that timed out).
stop_scene() {
    [ -z "${recorder_pid:-}" ] || kill "$recorder_pid" 2>/dev/null || true
    recorder_pid=""
    for p in "${scene_pids[@]}"; do kill -- "$p" 2>/dev/null || true; done
    for p in "${scene_pids[@]}"; do wait "${p#-}" 2>/dev/null || true; done
    scene_pids=()
}
scene_env_stop() {
    stop_scene
    [ -z "${scene_dir:-}" ] || rm -rf "$scene_dir"
    [ -z "${site:-}" ] || rm -rf "$site"
    for p in "${env_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${env_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    env_pids=()
    [ -n "${env_dir:-}" ] && rm -rf "$env_dir"
    env_dir=""
}

wait_for() { # LIMIT_S COMMAND...: polls a state, not a fixed time
    local limit=$1 start=$SECONDS
    shift
    until "$@"; do
        [ $((SECONDS - start)) -lt "$limit" ] || { echo "timed out waiting for: $*" >&2; return 1; }
        sleep 0.05
    done
}

# terminal NAME BG FG POINTS SCRIPT: an xterm running SCRIPT (bash) until it ends; what it
# printed is the screen's text. Returns once the script has ended. Its font is DejaVu Sans Mono,
# or $BENCH_FONT (another monospaced family, to see whether a figure holds in other fonts).
terminal() {
    local title=$1 bg=$2 fg=$3 points=$4 script=$5
    local n=${#scene_pids[@]}
    printf '%s\ntouch %q\n' "$script" "$scene_dir/done$n" >"$scene_dir/term$n.sh"
    xterm -T "$title" -geometry 110x34+40+40 -fa "${BENCH_FONT:-DejaVu Sans Mono}" -fs "$points" \
        -bg "$bg" -fg "$fg" -l -lf "$scene_dir/term$n.log" -hold -e bash "$scene_dir/term$n.sh" &
    scene_pids+=($!)
    wait_for 60 test -e "$scene_dir/done$n"
}

# browser URL: chromium as an application window (no toolbar), until the page has loaded.
browser() {
    setsid chromium --no-sandbox --no-first-run --disable-gpu --password-store=basic \
        --user-data-dir="$scene_dir/chromium" --window-position=60,40 --window-size=1400,900 \
        --app="$1" >/dev/null 2>&1 &
    scene_pids+=(-$!)
    wait_for 60 test -e "$scene_dir/loaded"
}

# dialog TEXT: the Qt error dialog the analyzer tests use.
dialog() {
    QT_QPA_PLATFORM=xcb "$build/error_dialog" "$1" &
    scene_pids+=($!)
    xdotool search --sync --name "Error" >/dev/null
    printf '%s\n' "$1" >>"$scene_dir/shown"
}

# gtk_dialog TEXT: another toolkit's error dialog (GTK, through zenity), left where it opens.
gtk_dialog() {
    zenity --error --title="Error - Ledger" --text="$1" >/dev/null 2>&1 &
    scene_pids+=($!)
    xdotool search --sync --name "Error - Ledger" >/dev/null
    printf '%s\n' "$1" >>"$scene_dir/shown"
}

truth_field() { sed -n "s/^$1: //p" "$here/cases/$2.truth"; }

record_case() {
    local name=$1 dir=$2
    scene_dir=$(mktemp -d)
    scene_pids=()
    coproc recorder { "$build/quality_record" "$dir/$name.mp4" mic; }
    recorder_pid=$recorder_PID
    local line
    read -r line <&"${recorder[0]}"
    [ "$line" = recording ] || { echo "recorder did not start" >&2; return 1; }
    local narration speaker=""
    narration=$(truth_field narration "$name")
    if [ -n "$narration" ]; then
        flite -t "$narration" -o "$scene_dir/narration.wav"
        paplay "$scene_dir/narration.wav" &
        speaker=$!
    fi
    # Files the scene shows live at a fixed place, so the paths on screen are the truth's.
    site=/tmp/qbench/$name
    rm -rf "$site"
    mkdir -p "$site"
    # shellcheck source=/dev/null
    source "$here/cases/$name.sh"
    scene
    [ -z "$speaker" ] || wait "$speaker"
    # The last screen stays a few seconds, as a user keeps the problem in view before stopping.
    sleep 4
    echo stop >&"${recorder[1]}"
    wait "$recorder_pid"
    recorder_pid=""
    stop_scene
    # The text shown: terminals' output without control sequences, and the rest.
    {
        for f in "$scene_dir"/term*.log; do
            [ -e "$f" ] && sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\x1b[()][A-Z0-9]//g' -e 's/\r//g' "$f"
        done
        [ -e "$scene_dir/shown" ] && cat "$scene_dir/shown"
        truth_field screen "$name"
    } >"$dir/$name.screen"
    rm -rf "$scene_dir" "$site"
    scene_dir=""
    site=""
}

# serve: a loopback web server for the scene's site on port 8765; GET /loaded marks the page
# as run, /shown?text=... adds to the text shown, /api/... answers 503.
serve() {
    python3 - "$site" "$scene_dir" <<'PY' &
import http.server, sys, urllib.parse, pathlib
site, scene = sys.argv[1], pathlib.Path(sys.argv[2])
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=site, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/shown":
            with open(scene / "shown", "a") as f:
                f.write(urllib.parse.parse_qs(url.query)["text"][0] + "\n")
        if url.path in ("/shown", "/loaded"):
            (scene / "loaded").touch()
            self.send_response(204)
            self.end_headers()
        elif url.path.startswith("/api/"):
            self.send_error(503)
        else:
            super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", 8765), Handler).serve_forever()
PY
    scene_pids+=($!)
    wait_for 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8765' 2>/dev/null
}
