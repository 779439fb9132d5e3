#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for tests and benchmarks: its own folder under $TMPDIR, a free
# port on 127.0.0.1 (password login, scram-sha-256) and its unix socket in that folder (no
# password). PostgreSQL refuses to run as root, so as root the cluster runs as the unprivileged
# user korvel-pg (created when missing), and $TMPDIR (default /tmp) must be open to that user.
# KORVEL_PG_BIN names another server's bin folder; without a server the script exits 77.
#
#   postgres_cluster.sh create [PID]      initdb + start; prints dir=, port=, url= lines; with a
#                                         PID, destroyed when that process ends, however it ends
#   postgres_cluster.sh stop DIR          fast shutdown, waits for it
#   postgres_cluster.sh start DIR         starts it again on the same port, waits until it answers
#   postgres_cluster.sh createdb DIR NAME a new empty database; prints its url= line
#   postgres_cluster.sh destroy DIR       stops it (immediately) and removes the folder
#
# The url= line is postgresql://korvel:PASSWORD@127.0.0.1:PORT/postgres (the superuser).
set -euo pipefail
bin=${KORVEL_PG_BIN:-/usr/lib/postgresql/15/bin}
[ -x "$bin/initdb" ] || { echo "SKIP: no PostgreSQL server in $bin" >&2; exit 77; }
user=korvel-pg

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
    else
        "$@"
    fi
}

url_for() { # DIR DATABASE
    echo "postgresql://korvel:$(cat "$1/password")@127.0.0.1:$(cat "$1/port")/$2"
}

command=${1:-}
case "$command" in
create)
    if [ "$(id -u)" -eq 0 ]; then
        id "$user" >/dev/null 2>&1 ||
            useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
    fi
    dir=$(mktemp -d "${TMPDIR:-/tmp}/korvel-pg.XXXXXX")
    chmod 755 "$dir"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    echo "$port" >"$dir/port"
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/password"
    mkdir "$dir/socket"
    [ "$(id -u)" -eq 0 ] && chown -R "$user:" "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U korvel --pwfile="$dir/password" \
        --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/socket'
CONF
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
    if [ -n "${2:-}" ]; then
        # A test that crashes must not leave a server running.
        setsid bash -c 'tail --pid="$1" -f /dev/null; exec bash "$2" destroy "$3"' bash \
            "$2" "$0" "$dir" </dev/null >/dev/null 2>&1 &
    fi
    echo "dir=$dir"
    echo "port=$port"
    echo "url=$(url_for "$dir" postgres)"
    ;;
stop)
    as_owner "$bin/pg_ctl" -D "$2/data" -m fast -w -t 60 stop >/dev/null
    ;;
start)
    as_owner "$bin/pg_ctl" -D "$2/data" -l "$2/server.log" -w -t 60 start >/dev/null
    ;;
createdb)
    as_owner "$bin/createdb" -h "$2/socket" -p "$(cat "$2/port")" -U korvel "$3"
    echo "url=$(url_for "$2" "$3")"
    ;;
destroy)
    if [ -f "$2/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$2/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$2"
    ;;
*)
    echo "usage: $0 create | stop DIR | start DIR | createdb DIR NAME | destroy DIR" >&2
    exit 2
    ;;
esac
