# shellcheck shell=bash
# Sourced by the benches that record sound: a private PulseAudio with a null sink, and ALSA's
# default input (what the tray's ffmpeg and its microphone probe open) routed to the sink's
# monitor, so whatever is played into the sink is what the "microphone" hears.
#   start_null_sound DIR
# Exports XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH and PULSE_SERVER (under DIR), sets pulse_pid and
# writes DIR/asoundrc for ~/.asoundrc. Returns once the server accepts connections.
start_null_sound() {
    local dir=$1
    export XDG_RUNTIME_DIR=$dir PULSE_RUNTIME_PATH=$dir/pulse PULSE_SERVER=unix:$dir/native
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
        -L "module-null-sink sink_name=bench_null" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" 2>/dev/null &
    pulse_pid=$!
    for _ in $(seq 100); do [ -S "$dir/native" ] && break; sleep 0.1; done
    [ -S "$dir/native" ] || { echo "pulseaudio did not start" >&2; return 1; }
    printf 'pcm.!default {\n  type pulse\n  device "bench_null.monitor"\n}\n' >"$dir/asoundrc"
}
