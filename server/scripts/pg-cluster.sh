#!/usr/bin/env bash
# A private PostgreSQL cluster on a loopback port, for development and tests.
#   pg-cluster.sh start DIR [--port P] [--fast]   prints the connection URL
#   pg-cluster.sh stop DIR
#   pg-cluster.sh destroy DIR                    stops and deletes the cluster's files
#   pg-cluster.sh url DIR
# When run as root, the server runs as the unprivileged "postgres" user. Clients authenticate with a
# generated password kept in DIR/pgpass (mode 0600); it never appears on a command line.
set -euo pipefail

cmd="${1:-}"; dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|destroy|url DIR [--port P] [--fast]" >&2; exit 2; }
shift 2
port=""; fast=0
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --fast) fast=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

pgbin="${KIVO_PG_BIN:-}"
if [ -z "$pgbin" ]; then
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
fi
[ -x "$pgbin/pg_ctl" ] || { echo "PostgreSQL server binaries not found (install postgresql)" >&2; exit 1; }

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
chmod 700 "$dir"

run_pg=()
owner="$(id -un)"
if [ "$(id -u)" -eq 0 ]; then
  run_pg=(runuser -u postgres --)
  owner=postgres
fi

# The server's files live where the server's user can reach them.
data_home() {
  if [ -f "$dir/datadir" ]; then cat "$dir/datadir"; return; fi
  local home="$dir/pg"
  if [ "$owner" != "$(id -un)" ] && ! "${run_pg[@]}" test -x "$dir/.." 2>/dev/null; then
    home="/var/tmp/kivo-pg-$(echo "$dir" | sha1sum | cut -c1-12)"
  fi
  echo "$home" > "$dir/datadir"
  echo "$home"
}

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2; exit 1
}

url() {
  echo "postgresql://kivo@127.0.0.1:$(cat "$dir/port")/postgres?passfile=$dir/pgpass"
}

home="$(data_home)"
case "$cmd" in
  start)
    mkdir -p "$home"
    [ "$owner" = "$(id -un)" ] || chown "$owner" "$home"
    chmod 700 "$home"
    if [ ! -f "$home/data/PG_VERSION" ]; then
      password="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
      pwfile="$home/initpw"
      ( umask 077; echo "$password" > "$pwfile" )
      [ "$owner" = "$(id -un)" ] || chown "$owner" "$pwfile"
      "${run_pg[@]}" "$pgbin/initdb" -D "$home/data" -U kivo --auth=scram-sha-256 --pwfile="$pwfile" \
        -E UTF8 --locale=C --no-sync > "$home/initdb.log" 2>&1 || { cat "$home/initdb.log" >&2; rm -f "$pwfile"; exit 1; }
      rm -f "$pwfile"
      ( umask 077; echo "$password" > "$dir/password" )
    fi
    if [ -n "$port" ]; then echo "$port" > "$dir/port"; fi
    [ -f "$dir/port" ] || free_port > "$dir/port"
    ( umask 077; echo "127.0.0.1:$(cat "$dir/port"):*:kivo:$(cat "$dir/password")" > "$dir/pgpass" )
    if ! "${run_pg[@]}" "$pgbin/pg_ctl" -D "$home/data" status >/dev/null 2>&1; then
      opts="-p $(cat "$dir/port") -c listen_addresses=127.0.0.1 -k $home"
      [ "$fast" = 1 ] && opts="$opts -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
      "${run_pg[@]}" "$pgbin/pg_ctl" -D "$home/data" -l "$home/postgres.log" -w -o "$opts" start >/dev/null \
        || { tail -20 "$home/postgres.log" >&2; exit 1; }
    fi
    url
    ;;
  stop)
    if [ -f "$home/data/PG_VERSION" ]; then
      "${run_pg[@]}" "$pgbin/pg_ctl" -D "$home/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    ;;
  destroy)
    if [ -f "$home/data/PG_VERSION" ]; then
      "${run_pg[@]}" "$pgbin/pg_ctl" -D "$home/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$home" "$dir"
    ;;
  url) url ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
