#!/usr/bin/env bash
# Requests per second and latency of the HTTP server on loopback, measured
# with wrk against the native test host: a 1 KiB static file and a small
# action, at 1, 64 and 1000 connections; then, at 1000 connections,
# conn_load's count per connection (wrk counts only answered requests).
# Run by hand (not part of the tests), after a build:
#   common/http/bench/wrk_bench.sh [build dir, default build/normal] [seconds, default 10]
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build/normal}
seconds=${2:-10}
host=$build/common/http/tests/http_test_host
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
[ -x "$host" ] || { echo "no $host: build the target http_test_host first" >&2; exit 2; }

dir=$(mktemp -d)
g++ -O2 -std=c++17 -pthread common/http/bench/conn_load.cpp -o "$dir/conn_load"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/webroot"
head -c 1024 /dev/zero | tr '\0' 'a' >"$dir/webroot/k1.txt"
"$host" --root "$dir" --threads "$(nproc)" >"$dir/out" 2>/dev/null &
pid=$!
for _ in $(seq 100); do
  grep -q '^ready ' "$dir/out" && break
  sleep 0.1
done
port=$(awk '/^ready /{print $2}' "$dir/out")
[ -n "$port" ] || { echo "the host did not start" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for connections in 1 64 1000; do
  for path in /k1.txt /hello; do
    threads=$((connections < 4 ? connections : 4))
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port$path")
    rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(grep "Socket errors\|Non-2xx" <<<"$out" | tr -s " " || true)
    printf '%-8s c=%-4s %10s req/s  p50 %-8s p99 %-8s %s\n' "$path" "$connections" "$rps" "$p50" "$p99" "$errors"
  done
done
for path in /k1.txt /hello; do
  printf '%-8s %s\n' "$path" "$("$dir/conn_load" 127.0.0.1 "$port" "$path" 1000 "$seconds" 2)"
done
kill -TERM "$pid"
wait "$pid"
