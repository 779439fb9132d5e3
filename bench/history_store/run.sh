#!/usr/bin/env bash
# The history stores side by side: time per write (one session kept, the oldest pruned) and per
# read (a full history of 50), SQLite in a temporary file and PostgreSQL in a throw-away local
# cluster (tests/support/postgres_cluster.sh, default settings, over TCP on 127.0.0.1).
#   bench/history_store/run.sh [operations]
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-300}
build=bench/build-history-store
cmake -S bench/history_store -B "$build" -DCMAKE_BUILD_TYPE=Release$(command -v ccache >/dev/null && echo " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache") >/dev/null
cmake --build "$build" -j"$(nproc)" --target history_store_bench >/dev/null

work=$(mktemp -d)
cluster=""
cleanup() {
    [ -n "$cluster" ] && bash tests/support/postgres_cluster.sh destroy "$cluster"
    rm -rf "$work"
}
trap cleanup EXIT
out=$(bash tests/support/postgres_cluster.sh create $$)
cluster=$(sed -n 's/^dir=//p' <<<"$out")
url=$(bash tests/support/postgres_cluster.sh createdb "$cluster" bench | sed -n 's/^url=//p')

echo "SQLite (WAL, synchronous=FULL):"
"$build/history_store_bench" sqlite "$work/history.sqlite3" "$n"
echo "PostgreSQL 15 (local cluster, fsync on):"
"$build/history_store_bench" postgresql "$url" "$n"
