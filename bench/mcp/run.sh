#!/usr/bin/env bash
# Builds korvel-mcp and the tray's writer (Release, no sanitizers) into bench/mcp/build and
# measures the server from a client's side. Arguments: [calls] [updates] (default 2000 40).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
cmake -S "$here/../.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target korvel-mcp --target mcp_write_diagnosis >/dev/null
echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
node "$here/bench.mjs" "$build/mcp/korvel-mcp" "$build/tests/mcp/mcp_write_diagnosis" "$@"
