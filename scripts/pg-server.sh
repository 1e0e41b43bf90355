#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests and benchmarks.
#
#   scripts/pg-server.sh start DIR   initialise a cluster in DIR (a new or empty
#                                    directory; a cluster already there is reused), start
#                                    it listening only on a Unix socket in DIR, and print
#                                    its connection URI on stdout
#   scripts/pg-server.sh stop DIR    stop it (fast shutdown); DIR is left for the caller
#
# The server runs as an unprivileged user: the caller itself, or `nobody` when the
# caller is root (the server refuses to run as root); DIR is then handed to `nobody`.
# The cluster's superuser is "vesk" and local connections are trusted, so the URI needs
# no password. No TCP port is opened. Extra server settings may be passed in
# VESK_PG_SETTINGS (e.g. "-c fsync=off").
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd="$1"
dir="$2"

bindir="${VESK_PG_BINDIR:-}"
if [ -z "$bindir" ]; then
  for candidate in /usr/lib/postgresql/*/bin; do
    [ -x "$candidate/initdb" ] && bindir="$candidate"
  done
fi
[ -n "$bindir" ] && [ -x "$bindir/initdb" ] || { echo "$0: no PostgreSQL server binaries found (install the postgresql package)" >&2; exit 1; }

# Runs a command as the server's user.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    if [ "$(id -u)" -eq 0 ]; then
      chown nobody:nogroup "$dir"
    fi
    chmod 700 "$dir"
    if ! as_server_user test -w "$dir"; then
      echo "$0: $dir is not reachable by the server's user (make its parents traversable, e.g. chmod 711)" >&2
      exit 1
    fi
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_server_user "$bindir/initdb" -D "$dir/data" -U vesk -A trust -E UTF8 --no-locale --no-sync \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    # Clients (possibly another user) need to reach the socket in DIR.
    chmod 711 "$dir"
    as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c max_connections=200 ${VESK_PG_SETTINGS:-}" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "postgresql:///postgres?host=$dir&user=vesk"
    ;;
  stop)
    dir="$(cd "$dir" && pwd)"
    as_server_user "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    ;;
  *) usage ;;
esac
