#!/usr/bin/env bash
# Syslog leg: forwarding into a real engine. Installs rsyslog, starts
# rsyslogd as a plain process on a free port of 127.0.0.1 (tests/syslog/
# engine.sh), runs the tests labelled syslog against it one at a time (a
# burst measures the engine's pace, which a second test would share), stops it by its
# process id, and checks the example configurations with rsyslogd -N1.
set -euo pipefail
cd "$(dirname "$0")/../.."
declare -F apt_install > /dev/null || apt_install() {
  apt-get install -y -qq --no-install-recommends "$@"
}
apt_install rsyslog rsyslog-gnutls python3

engine=tests/syslog/engine.sh
work="$(mktemp -d)"
port="$("$engine" port)"
trap '"$engine" stop "$work/engine"; rm -rf "$work"' EXIT

# The example configurations, a relay on every host and the central tier,
# as shipped but for the paths of their TLS files: rsyslogd -N1 wants those
# files to exist, and empty stand-ins are enough for it.
mkdir -p "$work/tls"
for conf in relay central; do
  : > "$work/tls/$conf-cert.pem"
  : > "$work/tls/$conf-key.pem"
done
: > "$work/tls/ca.pem"
for conf in relay central; do
  sed "s|/etc/rsyslog.d/tls/|$work/tls/|g" "examples/rsyslog/$conf.conf" > "$work/$conf.conf"
  rsyslogd -N1 -f "$work/$conf.conf"
done

cmake --preset default > /dev/null
cmake --build --preset default -j8 --target oxaplw_syslog_tests
"$engine" start "$work/engine" "$port"
echo "::: syslog leg: rsyslogd $(cat "$work/engine/engine.pid") on 127.0.0.1:$port"
OXAPLW_SYSLOG_PORT="$port" OXAPLW_SYSLOG_DIR="$work/engine" \
  OXAPLW_SYSLOG_ENGINE="$PWD/$engine" \
  ctest --preset default -L syslog --output-on-failure --timeout 300 -j1
