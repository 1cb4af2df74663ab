#!/usr/bin/env bash
# Quick start: installs what is missing, builds, and runs the whole tunnel on this machine:
# the relay (quorvane-relay) on 127.0.0.1:8080 (inspector and tunnels) and 127.0.0.1:8081
# (callers), a sample local server on 127.0.0.1:3000, and the client
# `quorvane demo --host localhost:8080 --port 3000`. It sends one request through the
# tunnel to http://localhost:8081/demo/..., prints the answer and the inspector's address (the request
# in full there, with replay), and leaves the three running until Ctrl-C, which stops the
# client first (it closes the tunnel itself), then the others.
# It installs only what building and running need (scripts/install-deps.sh --run).
#
#   bash scripts/quickstart.sh            # interactive
#   bash scripts/quickstart.sh --check    # or QUICKSTART_CHECK=1: verify, stop, exit 0 or 1
#
# Environment: RELAY_PORT (8080), INGEST_PORT (RELAY_PORT + 1) and LOCAL_PORT (3000) choose the
# ports. QUICKSTART_SKIP_BUILD=1
# skips installing and building; QUORVANE_BIN and QUORVANE_RELAY_BIN then name the binaries
# (default: build/release/...).
set -euo pipefail
cd "$(dirname "$0")/.."

check=${QUICKSTART_CHECK:-0}
for argument in "$@"; do
  case "$argument" in
    --check) check=1 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "quickstart: unknown argument: $argument (try --help)" >&2; exit 2 ;;
  esac
done
relay_port=${RELAY_PORT:-8080}
ingest_port=${INGEST_PORT:-$((relay_port + 1))}
local_port=${LOCAL_PORT:-3000}
client_bin=${QUORVANE_BIN:-build/release/cli/quorvane}
relay_bin=${QUORVANE_RELAY_BIN:-build/release/relay/quorvane-relay}
endpoint=demo

say() { printf '%s\n' "$*"; }
fail() { printf 'quickstart: %s\n' "$*" >&2; exit 1; }

if [ "${QUICKSTART_SKIP_BUILD:-0}" != 1 ]; then
  say "==> Installing missing Debian packages (scripts/install-deps.sh)"
  bash scripts/install-deps.sh --run
  say "==> Building the client and the relay (cmake --preset release); the first build takes a few minutes"
  mkdir -p build
  build_log=build/quickstart-build.log
  # The tests are left out of the build: their packages are not among those installed.
  if ! { cmake --preset release -DQUORVANE_TESTS=OFF &&
    cmake --build --preset release --target quorvane quorvane-relay; } >"$build_log" 2>&1; then
    tail -n 30 "$build_log" >&2
    fail "build failed; the whole output is in $build_log"
  fi
fi
[ -x "$client_bin" ] || fail "no client binary at $client_bin"
[ -x "$relay_bin" ] || fail "no relay binary at $relay_bin"

logs=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-quickstart.XXXXXX")
relay_pid='' server_pid='' client_pid='' follower_pid=''

# Starts a command in the background in a process group of its own (job control is on
# just while it starts), so that Ctrl-C in the terminal reaches only this script, which
# then stops the processes in order. Sets $! as `&` does.
spawn() {
  set -m
  "$@" &
  set +m
}

# True while the process runs (an exited child not yet waited for counts as ended).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) && [ -n "$state" ] && [ "$state" != Z ]
}

# Sends SIGTERM (unless told not to) and waits up to 5 seconds for the process to end,
# then kills it.
stop() {
  local pid=$1 signal=${2:-TERM}
  [ -n "$pid" ] || return 0
  [ "$signal" = none ] || kill -"$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The client goes first so that it closes the tunnel itself (and prints
# "Disconnecting...") while the relay still answers; its log follower ends with it.
stop_all() {
  trap - EXIT INT TERM HUP
  stop "$client_pid"
  stop "$follower_pid" none
  stop "$server_pid"
  stop "$relay_pid"
}
trap 'stop_all' EXIT
trap 'say ""; say "==> Stopping"; stop_all; exit 0' INT TERM
# Closing the terminal: its processes are in groups of their own, so stop them here.
trap 'stop_all; exit 129' HUP

show_logs() {
  local name
  for name in relay sample-server client; do
    printf '\n--- %s log (%s/%s.log) ---\n' "$name" "$logs" "$name" >&2
    tail -n 20 "$logs/$name.log" >&2 || true
  done
}

# Waits up to 10 seconds for a command to succeed while the process it waits on lives.
wait_for() {
  local what=$1 pid=$2
  shift 2
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    running "$pid" || break
    sleep 0.1
  done
  show_logs
  fail "$what did not come up"
}
# The two checks below run through wait_for, which shellcheck cannot follow.
# shellcheck disable=SC2317
answers() { curl --noproxy '*' -s -o /dev/null --max-time 2 "$1"; }
# shellcheck disable=SC2317
client_connected() { grep -q "Tunnel active" "$logs/client.log"; }

say "==> Starting the relay on 127.0.0.1:$relay_port (inspector, tunnels) and 127.0.0.1:$ingest_port (callers)"
spawn "$relay_bin" --listen "127.0.0.1:$relay_port" --ingest-listen "127.0.0.1:$ingest_port" >"$logs/relay.log" 2>&1
relay_pid=$!
wait_for "the relay (are ports $relay_port and $ingest_port free? set RELAY_PORT and INGEST_PORT to use others)" \
  "$relay_pid" answers "http://127.0.0.1:$relay_port/"

say "==> Starting the sample local server on 127.0.0.1:$local_port"
spawn python3 tests/peers/sample_server.py --port "$local_port" >"$logs/sample-server.log" 2>&1
server_pid=$!
wait_for "the sample server (is port $local_port free? set LOCAL_PORT to use another)" "$server_pid" answers "http://127.0.0.1:$local_port/"

say "==> Starting the client: quorvane $endpoint --host localhost:$relay_port --port $local_port"
spawn "$client_bin" "$endpoint" --host "localhost:$relay_port" --port "$local_port" >"$logs/client.log" 2>&1
client_pid=$!
wait_for "the client" "$client_pid" client_connected

url="http://localhost:$ingest_port/$endpoint/hello?name=world"
say ""
say "\$ curl $url"
answer=$(curl --noproxy '*' -sS --max-time 30 -w '\n%{http_code}' "$url") || { show_logs; fail "the request failed"; }
status=${answer##*$'\n'}
body=${answer%$'\n'*}
body=${body%$'\n'}
say "$body"
say ""
inspector="http://localhost:$relay_port/$endpoint"
say "Inspector: $inspector"
say "  every request and answer in full, live; open one to replay it (as it was, or with changes)"
say ""

if [ "$check" = 1 ]; then
  [ "$status" = 200 ] || { show_logs; fail "expected status 200, got $status"; }
  [[ "$body" == *'"message": "Hello, world!"'* ]] || { show_logs; fail "the answer lacks the greeting"; }
  page=$(curl --noproxy '*' -sS --max-time 10 "$inspector") || fail "no inspector page"
  [[ "$page" == *"/_relay/static/inspector.js"* ]] || { show_logs; fail "the inspector page is not the inspector"; }
  # The page fills itself in from the JSON API: the request must be there.
  listing=$(curl --noproxy '*' -sS --max-time 10 "http://localhost:$relay_port/_relay/api/$endpoint/exchanges") ||
    fail "no inspector list"
  [[ "$listing" == *'"path":"/hello","query":"name=world"'* ]] ||
    { show_logs; fail "the inspector does not list the request"; }
  say "quickstart: OK (the request went through the relay, the client and the local server and back)"
  stop_all
  rm -rf "$logs"
  exit 0
fi

cat <<EOF
Everything is running:
  relay          http://localhost:$relay_port   (quorvane-relay: inspector and tunnels)
                 http://localhost:$ingest_port   (where callers send: /<ingest-id>/..., here /$endpoint/...)
  local server   http://127.0.0.1:$local_port   (tests/peers/sample_server.py)
  client         quorvane $endpoint --host localhost:$relay_port --port $local_port
Logs are in $logs.

Try:
  curl 'http://localhost:$ingest_port/$endpoint/hello?name=you'
  curl -X POST -H 'Content-Type: application/json' -d '{"event":"signup"}' http://localhost:$ingest_port/$endpoint/webhook
  open $inspector in a browser: each request in full, live, with Replay and Copy as curl

Press Ctrl-C to stop all three.

Client output (each request shows up here):
EOF
spawn tail -n +1 -s 0.2 --pid="$client_pid" -f "$logs/client.log"
follower_pid=$!
# Returns when one of them ends; Ctrl-C goes through the INT trap instead.
wait -n "$relay_pid" "$server_pid" "$client_pid" || true
say "quickstart: a process ended on its own; stopping the others (logs in $logs)"
stop_all
exit 1
