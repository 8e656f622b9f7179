#!/usr/bin/env bash
# engine.sh - a syslog engine (rsyslogd) for the forwarding tests, on the
# loopback address 127.0.0.1 only, as a plain process of the caller.
#   engine.sh port              prints a free port of 127.0.0.1
#   engine.sh start DIR PORT    writes DIR/rsyslog.conf, starts rsyslogd with
#                               TCP (octet counting) and UDP input on PORT and
#                               its JSON output DIR/out.json, one object a
#                               line; its process id goes to DIR/engine.pid;
#                               returns when the port answers (at most 10 s)
#   engine.sh stop DIR          stops that engine by its process id and waits
#                               for its end (at most 10 s)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

case "${1:-}" in
port)
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  ;;
start)
  dir="$2"
  port="$3"
  mkdir -p "$dir"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" "$here/engine.conf.in" > "$dir/rsyslog.conf"
  rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" > "$dir/engine.log" 2>&1 &
  echo $! > "$dir/engine.pid"
  for _ in $(seq 200); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then exit 0; fi
    kill -0 "$(cat "$dir/engine.pid")" 2> /dev/null || break
    sleep 0.05
  done
  echo "engine.sh: rsyslogd did not answer on 127.0.0.1:$port" >&2
  cat "$dir/engine.log" >&2 || true
  exit 1
  ;;
stop)
  dir="$2"
  [[ -f "$dir/engine.pid" ]] || exit 0
  pid="$(cat "$dir/engine.pid")"
  kill "$pid" 2> /dev/null || true
  for _ in $(seq 200); do
    kill -0 "$pid" 2> /dev/null || { rm -f "$dir/engine.pid"; exit 0; }
    sleep 0.05
  done
  kill -9 "$pid" 2> /dev/null || true
  rm -f "$dir/engine.pid"
  ;;
*)
  echo "usage: engine.sh port | start DIR PORT | stop DIR" >&2
  exit 2
  ;;
esac
