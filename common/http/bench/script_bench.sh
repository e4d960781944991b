#!/usr/bin/env bash
# Requests per second of a script action served by the network module's
# HttpServer (an action written in a .qm script, run by the engine's test
# host), with wrk at 1, 64 and 1000 connections, then conn_load's count per
# connection at 64 and 1000 (never answered, slowest first answer, worst
# wait of one request: wrk counts only answered requests).
# Run by hand (not part of the tests), after building the targets QMHttp and
# quillmar-test-host:
#   common/http/bench/script_bench.sh [build dir, default build/normal] [seconds, default 10]
# Environment: SERVER_CPUS (default 2,3) and CLIENT_CPUS (default 4) pin the
# host and the load clients apart; THREADS is the server's pool (default 10);
# ROUNDS repeats the whole set (default 1), since the machine may be loaded.
# The same measure under perf (while the load runs):
#   perf record -g -p <host pid> -- sleep 5
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build/normal}
seconds=${2:-10}
serverCpus=${SERVER_CPUS:-2,3}
clientCpus=${CLIENT_CPUS:-4}
threads=${THREADS:-10}
rounds=${ROUNDS:-1}
host=$build/samples/quillmar-test-host
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
[ -x "$host" ] || { echo "no $host: build quillmar-test-host and QMHttp first" >&2; exit 2; }

dir=$(mktemp -d)
g++ -O2 -std=c++17 -pthread common/http/bench/conn_load.cpp -o "$dir/conn_load"
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
ln -s "$(realpath "$build/lib")" "$dir/ext"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/main.qm" <<EOF
import QMHttp.code;
class Hello {
    function DoAction(req, resp) {
        resp.write("hello " + req.getParm("who") + "\n");
        resp.flush();
    }
}
var server = null;
function main() {
    server = new HttpServer();
    server.setThreadCount($threads);
    server.closeFileService();
    server.addAction("hello", new Hello());
    print "started " + server.startServer($port, "127.0.0.1");
    while (true) { Sleep(1000); }
    return 0;
}
EOF
taskset -c "$serverCpus" "$host" "$dir/" main.qm >"$dir/out" 2>&1 &
pid=$!
url="http://127.0.0.1:$port/hello?who=ann"
for _ in $(seq 100); do
  curl -sf "$url" >/dev/null && break
  sleep 0.1
done
curl -sf "$url" >/dev/null || { echo "the host did not start: $(cat "$dir/out")" >&2; exit 1; }
echo "host pid $pid on cpus $serverCpus, $threads pool threads; clients on cpus $clientCpus"
for round in $(seq "$rounds"); do
  echo "round $round: $(uptime)"
  for connections in 1 64 1000; do
    wrkThreads=$((connections < 2 ? connections : 2))
    out=$(taskset -c "$clientCpus" wrk -t"$wrkThreads" -c"$connections" -d"${seconds}s" --latency "$url")
    rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(grep "Socket errors\|Non-2xx" <<<"$out" | tr -s " " || true)
    printf 'wrk       c=%-4s %10s req/s  p50 %-8s p99 %-8s %s\n' "$connections" "$rps" "$p50" "$p99" "$errors"
  done
  for connections in 64 1000; do
    printf 'conn_load %s\n' "$(taskset -c "$clientCpus" "$dir/conn_load" 127.0.0.1 "$port" "/hello?who=ann" \
      "$connections" "$seconds" 1)"
  done
done
