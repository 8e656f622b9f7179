#!/usr/bin/env bash
# Viewer leg: the demo's trace, exported with plwrt-export, in a real viewer.
# Installs speedscope from the npm registry (node and npm from Debian when
# missing) and Chromium from Debian, serves speedscope and the exported JSON
# on 127.0.0.1 (a free port), loads it in headless Chromium and checks on
# the rendered page that speedscope imported the file without an error and
# shows its tracks: the trace's process name and pid, a thread of it, and
# as many thread profiles as the JSON has threads with slices. Saves a
# screenshot as build/viewer/timeline.png. Skips when a tool cannot be
# installed. Work files stay in build/viewer.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
declare -F apt_install > /dev/null || apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }
skip() {
  echo "skipped: $*"
  exit 0
}
apt_install cmake ninja-build g++ python3
command -v chromium > /dev/null || apt_install chromium || true
command -v chromium > /dev/null || skip "chromium is not installed and could not be installed"
command -v npm > /dev/null || apt_install nodejs npm || true
command -v npm > /dev/null || skip "npm is not installed and could not be installed"

work=$root/build/viewer
rm -rf "$work"
mkdir -p "$work/run" "$work/npm"
if ! timeout 300 npm install --silent --no-audit --no-fund --no-save --prefix "$work/npm" speedscope; then
  skip "speedscope could not be installed from the npm registry"
fi
release=$work/npm/node_modules/speedscope/dist/release
[[ -f $release/index.html ]] || skip "the speedscope package has no dist/release/index.html"

cmake --preset default > /dev/null
cmake --build --preset default --target oxaplw_order_demo plwrt-export
(cd "$work/run" && "$root/build/default/examples/oxaplw_order_demo" > demo.out)
cp -r "$release" "$work/site"
build/default/plwrt/plwrt-export --stats "$work"/run/traces/orders_*.log > "$work/site/orders.json"

# What the page must show, from the exported file: the process name and pid,
# and the threads that have slices (speedscope makes a profile of each).
read -r pid threads first_tid < <(python3 - "$work/site/orders.json" << 'PY'
import json, sys
events = json.load(open(sys.argv[1]))["traceEvents"]
pids = {e["pid"] for e in events if e["ph"] == "B"}
assert len(pids) == 1, pids
tids = sorted({e["tid"] for e in events if e["ph"] == "B"})
print(pids.pop(), len(tids), tids[0])
PY
)
name=$(python3 -c 'import json,sys; print([e["args"]["name"] for e in json.load(open(sys.argv[1]))["traceEvents"] if e["name"] == "process_name"][0])' "$work/site/orders.json")

# A static server on a free port of 127.0.0.1, stopped when the leg ends.
python3 - "$work/site" "$work/port" << 'PY' &
import functools, http.server, os, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()
PY
server=$!
trap 'kill "$server" 2> /dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.1
done
[[ -s $work/port ]] || { echo "FAILED: the server did not start"; exit 1; }
port=$(cat "$work/port")
base=http://127.0.0.1:$port
url="$base/index.html#profileURL=$base/orders.json"
status=$(python3 -c "import urllib.request,sys; print(urllib.request.urlopen(sys.argv[1], timeout=10).status)" "$base/orders.json")
[[ $status == 200 ]] || { echo "FAILED: the server does not serve orders.json"; exit 1; }

# A page that fails to import can keep Chromium from ending: the timeout
# bounds each run.
browser=(timeout 90 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars
  --no-first-run --user-data-dir="$work/profile" --virtual-time-budget=15000)
if ! "${browser[@]}" --dump-dom "$url" 2> "$work/chromium.log" > "$work/dom.html"; then
  echo "FAILED: Chromium did not render the page (see $work/chromium.log)"
  exit 1
fi
if ! "${browser[@]}" --window-size=1000,240 --screenshot="$work/timeline.png" "$url" \
  2>> "$work/chromium.log" > /dev/null; then
  echo "FAILED: Chromium did not take the screenshot (see $work/chromium.log)"
  exit 1
fi

fail=0
check() {  # check WHAT PATTERN: the page holds the fixed text PATTERN
  if grep -qF -- "$2" "$work/dom.html"; then
    echo "ok: $1"
  else
    echo "FAILED: $1 (no \"$2\" on the page)"
    fail=1
  fi
}
check "the process name and pid" "$name (pid $pid)"
check "a thread of the trace" "thread $first_tid (tid $first_tid)"
check "one profile per thread with slices" "(1/$threads)"
if grep -qiE "something went wrong|could not be imported|unrecognized format" "$work/dom.html"; then
  echo "FAILED: speedscope reports an import error"
  fail=1
else
  echo "ok: no import error"
fi
if [[ $(head -c 8 "$work/timeline.png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]]; then
  echo "ok: screenshot $work/timeline.png ($(stat -c %s "$work/timeline.png") bytes)"
else
  echo "FAILED: no screenshot"
  fail=1
fi
exit $fail
