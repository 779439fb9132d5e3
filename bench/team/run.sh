#!/usr/bin/env bash
# A team's service as deploy/ sets it up, on this machine pinned to 2 cores: 1, 2 and 3
# korvel-analyzer instances over one PostgreSQL behind HAProxy with deploy/haproxy.cfg (TLS,
# its addresses and certificate swapped for local ones, the queue bound scaled to two waiting
# uploads per instance), and 1 to 8 clients uploading a real screen recording at once.
# For each: recordings analysed per minute, the time from upload to answer (median and 90th
# percentile, curl's total), the time spent in HAProxy's queue (its Tw) and the uploads refused
# with 503 or cut off while sending (HAProxy 2.6 does not drain a refused body); a refused client
# tries again after a second. Also the instances' CPU time per recording, the figure to size
# from (it does not depend on how busy the machine was).
#   bench/team/run.sh [uploads per client] [recording seconds] [cores]
set -euo pipefail
cd "$(dirname "$0")/../.."
per_client=${1:-3}
seconds=${2:-20}
cores=${3:-0,1}
build=bench/build-team
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF \
    $(command -v ccache >/dev/null && echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache") >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvel-analyzer >/dev/null
analyzer=$build/analyzer/korvel-analyzer

work=$(mktemp -d)
pids=()
cluster=""
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "$cluster" ] && bash tests/support/postgres_cluster.sh destroy "$cluster"
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The recording: a terminal, a traceback, an error dialog, a narration.
tests/fixtures/make_recording.sh --out "$work/rec.mp4" --seconds "$seconds" --log-lines 40 >/dev/null
echo "recording: $seconds s, $(stat -c %s "$work/rec.mp4") bytes"

eval "$(bash tests/support/postgres_cluster.sh create | sed 's/^/pg_/')"
cluster=$pg_dir
db_url=$(bash tests/support/postgres_cluster.sh createdb "$cluster" korvel | sed -n 's/^url=//p')

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/proxy.pem"
proxy_port=$(free_port)
public=https://localhost:$proxy_port

# One client: $per_client uploads one after another; a line "seconds status" for each answer.
client() {
    local n=$1 out=$2 token
    token=$(curl -sS --cacert "$work/cert.pem" -o /dev/null -w '%{redirect_url}' \
        --data 'redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&state=bench' "$public/auth/token" |
        sed -n 's/.*token=\([^&]*\).*/\1/p')
    local done_uploads=0
    while [ "$done_uploads" -lt "$per_client" ]; do
        local line
        line=$(curl -sS --cacert "$work/cert.pem" -o /dev/null -w '%{time_total} %{http_code}' \
            -H 'Expect:' -H "Authorization: Bearer $token" -H 'X-Device-ID: bench' \
            -F "video=@$work/rec.mp4;type=video/mp4" "$public/analyze" 2>/dev/null || true)
        echo "$line" >>"$out"
        case "$line" in
        *" 200") done_uploads=$((done_uploads + 1)) ;;
        *) sleep 1 ;;
        esac
    done
}

cpu_seconds() { # PID... : user + system time of the processes, in seconds
    local ticks=0 pid
    for pid in "$@"; do
        ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
    done
    python3 -c "print($ticks / $(getconf CLK_TCK))"
}

run_setup() { # instances clients
    local instances=$1 clients=$2 i ports=()
    local ipids=()
    for i in $(seq "$instances"); do
        ports+=("$(free_port)")
        KORVEL_DATABASE_URL=$db_url taskset -c "$cores" "$analyzer" \
            --listen "127.0.0.1:${ports[-1]}" --public-url "$public" --name "bench-$i" \
            --data "$work/data-$i" >"$work/analyzer-$i.out" 2>"$work/analyzer-$i.log" &
        ipids+=($!)
        pids+=($!)
    done
    for i in $(seq "$instances"); do
        until grep -q '^listening on' "$work/analyzer-$i.out"; do
            kill -0 "${ipids[$((i - 1))]}" || { cat "$work/analyzer-$i.log"; exit 1; }
            sleep 0.2
        done
    done
    # deploy/haproxy.cfg as the test makes it local; the server lines for these instances.
    {
        sed -e '/^    chroot\|^    user \|^    group \|^    daemon\|^    log \/dev\/log/d' \
            -e "s|stats socket /run/haproxy/admin.sock|stats socket $work/haproxy.sock|" \
            -e "s|bind :443 ssl crt /etc/haproxy/certs/korvel.pem|bind 127.0.0.1:$proxy_port ssl crt $work/proxy.pem|" \
            -e "s|korvel.example.com|localhost:$proxy_port|g" \
            -e "s|queue(analyze) ge 6|queue(analyze) ge $((2 * instances))|" \
            -e '/^    server a88/d' deploy/haproxy.cfg |
            awk -v ports="${ports[*]}" '
                { print }
                /^    default-server/ { n = split(ports, p, " "); for (i = 1; i <= n; i++) print "    server a" i " 127.0.0.1:" p[i] }'
        # The log, for the queue times.
        echo
    } >"$work/haproxy.cfg"
    sed -i '/^defaults/i\    log stderr format raw local0 info' "$work/haproxy.cfg"
    haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
    local hpid=$!
    pids+=($hpid)
    until curl -s --cacert "$work/cert.pem" -o /dev/null -w '%{http_code}' "$public/healthz" | grep -q 200; do
        sleep 0.2
    done
    rm -f "$work"/client-*.txt
    # CPU time of the instances from here on (loading the models is not an analysis's).
    local cpu_before
    cpu_before=$(cpu_seconds "${ipids[@]}")
    local start end
    start=$(date +%s.%N)
    local cpids=()
    for c in $(seq "$clients"); do
        client "$c" "$work/client-$c.txt" &
        cpids+=($!)
    done
    for pid in "${cpids[@]}"; do wait "$pid"; done
    end=$(date +%s.%N)
    local cpu
    cpu=$(python3 -c "print($(cpu_seconds "${ipids[@]}") - $cpu_before)")
    kill "$hpid"
    wait "$hpid" 2>/dev/null || true
    for pid in "${ipids[@]}"; do kill "$pid"; done
    for pid in "${ipids[@]}"; do wait "$pid" || true; done
    python3 - "$instances" "$clients" "$start" "$end" "$work" "$cpu" <<'PY'
import glob, re, statistics, sys
instances, clients, start, end, work, cpu = sys.argv[1:7]
times, refused, cut = [], 0, 0
for name in glob.glob(f"{work}/client-*.txt"):
    for line in open(name):
        t, status = line.split()
        if status == "200":
            times.append(float(t))
        elif status == "503":
            refused += 1
        else:
            cut += 1
waits = []
for line in open(f"{work}/haproxy.log", errors="replace"):
    m = re.search(r' analyze/\S+ (-?\d+)/(-?\d+)/', line)
    if m and '"POST /analyze' in line and int(m.group(2)) >= 0:
        waits.append(int(m.group(2)) / 1000)
wall = float(end) - float(start)
times.sort()
p90 = times[min(len(times) - 1, int(0.9 * len(times)))]
print(f"{instances} instance(s), {clients} client(s): {len(times)} recordings in {wall:.1f} s = "
      f"{60 * len(times) / wall:.1f}/min; upload->answer median {statistics.median(times):.1f} s, "
      f"p90 {p90:.1f} s; queue wait median {statistics.median(waits) if waits else 0:.1f} s, "
      f"max {max(waits) if waits else 0:.1f} s; refused {refused} (503) + {cut} (reset while sending); "
      f"CPU {float(cpu) / len(times):.1f} s per recording")
PY
}

for instances in 1 2 3; do
    for clients in 1 2 4 8; do
        run_setup "$instances" "$clients"
    done
done
