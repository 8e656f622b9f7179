#!/usr/bin/env bash
# lnav leg: installs lnav from Debian and the trace-file format shipped in
# plwrt/tools/lnav/, runs the order demo in a scratch folder and checks with
# lnav's SQL that the format is chosen for its files, that time, pid and
# thread are parsed, that a hex dump's rows stay one message, that an arg
# record's name and value are fields and that every
# record's level maps by the table of docs/viewing.md (also on a file holding the
# edge levels), and that a line of each time form is read. lnav runs with a home of its own; nothing of the user's is
# touched. Work files stay in build/lnav.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
declare -F apt_install > /dev/null || apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }
apt_install lnav cmake ninja-build g++ || true
if ! command -v lnav > /dev/null; then
  echo "skipped: lnav is not installed and could not be installed"
  exit 0
fi

cmake --preset default > /dev/null
cmake --build --preset default --target oxaplw_order_demo
work=$root/build/lnav
rm -rf "$work"
mkdir -p "$work/run" "$work/home"
(cd "$work/run" && "$root/build/default/examples/oxaplw_order_demo" > demo.out)
# The edge levels of the table, one record each.
edge=$work/run/traces/edge_20261222-150405_1_000001.log
for level in -5 0 1 10 11 20 21 999 1000 5000; do
  echo "2026-12-22 15:04:05.000001 1 1 $level msg level $level"
done > "$edge"
# One arg record of each value form.
values=$work/run/traces/values_20261222-150405_1_000001.log
for value in 42 3.14159 1e-300 -inf nan 18446744073709551615 0x7ffd5a3c10 0x0 '"bob"'; do
  echo "2026-12-22 15:04:05.000001 1 1 1000 arg v $value"
done > "$values"
# One record of each time form (PLWRT_TIME, PLWRT_TIME_FORMAT), a file each:
# lnav keeps a file's times from going backwards, which mixed forms would.
forms=()
for line in "2026-12-22 15:04:05.000001 1 1 0 msg classic local" \
  "2026-12-22 14:04:05.000002Z 1 1 0 msg classic utc" \
  "2026-12-22T15:04:05.000003+01:00 1 1 0 msg iso local" \
  "2026-12-22T14:04:05.000004Z 1 1 0 msg iso utc"; do
  form=$work/run/traces/form${#forms[@]}_20261222-150405_1_000001.log
  echo "$line" > "$form"
  forms+=("$form")
done

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
lnav -i plwrt/tools/lnav/oxaplw_trace.json
query() {  # query SQL FILE...: the result as CSV without its heading
  local sql=$1
  shift
  lnav -n -c ";$sql" -c ':write-csv-to -' "$@" | tail -n +2
}
# The level names by the table of docs/viewing.md.
expected_levels() {
  awk '/^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9:]+\.[0-9]+ [0-9]+ [0-9]+ -?[0-9]+ / {
         v = $5 + 0
         if (v <= 0) l = "info"; else if (v <= 10) l = "error"; else if (v <= 20) l = "warning";
         else if (v <= 999) l = "info"; else l = "debug"
         n[l]++
       }
       END { for (l in n) print l "," n[l] }' "$@" | sort
}
fail=0
check() {  # check WHAT EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    echo "  expected: $(echo "$2" | tr '\n' ' ')"
    echo "  got:      $(echo "$3" | tr '\n' ' ')"
    fail=1
  fi
}

cd "$work/run/traces"
files=(orders_*.log audit_*.log "$(basename "$edge")")
for file in "${files[@]}"; do
  check "format of $file" "oxaplw_trace" "$(query 'SELECT format FROM lnav_file' "$file")"
  check "levels of $file" "$(expected_levels "$file")" \
    "$(query 'SELECT log_level, count(*) FROM oxaplw_trace GROUP BY log_level' "$file" | sort)"
done
orders=(orders_*.log)
records=$(grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' "${orders[@]}")
check "one message per record in the orders trace" "$records" \
  "$(query 'SELECT count(*) FROM oxaplw_trace' "${orders[@]}")"
check "pid and thread of every message" "0" \
  "$(query 'SELECT count(*) FROM oxaplw_trace WHERE pid IS NULL OR thread IS NULL' "${orders[@]}")"
threads=$(awk '/^[0-9][0-9][0-9][0-9]-/ { print $4 }' "${orders[@]}" | sort -u | wc -l)
check "threads of the orders trace" "$threads,1" \
  "$(query 'SELECT count(DISTINCT thread), count(DISTINCT pid) FROM oxaplw_trace' "${orders[@]}")"
check "the hex dumps' rows stay in their messages" "8" \
  "$(query "SELECT count(*) FROM oxaplw_trace WHERE log_body LIKE 'arg wire%4f 52 44 00%'" "${orders[@]}")"
check "an arg record's name and value are fields" \
  "$(sed 's/^.* arg v \(.*\)$/v,\1/; s/"/""/g; s/^v,\(".*\)$/v,"\1"/' "$values")" \
  "$(query 'SELECT arg_name, arg_value FROM oxaplw_trace' "$(basename "$values")")"
for form in "${forms[@]}"; do
  check "format of $(head -c 32 "$form")" "oxaplw_trace" \
    "$(query 'SELECT format FROM lnav_file' "$(basename "$form")")"
  check "time of $(head -c 32 "$form")" "$(head -c 23 "$form" | tr T ' ')" \
    "$(query "SELECT log_time FROM oxaplw_trace" "$(basename "$form")")"
done
# lnav keeps time stamps to the millisecond.
check "time stamp of the first record" "$(head -c 23 "${orders[0]}")" \
  "$(query "SELECT log_time FROM oxaplw_trace LIMIT 1" "${orders[0]}")"
exit $fail
