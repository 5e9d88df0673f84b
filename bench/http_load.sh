#!/usr/bin/env bash
# Load test of the HTTP front: wrk against http_bench_server (CORS, request log, router
# and a small JSON route, as the management API serves it) and, in the same run,
# against nginx serving a small static file. Everything on 127.0.0.1.
#
#   bench/http_load.sh [build dir, default build/http-rel]
# Environment: DURATION (default 10s), CONNECTIONS (default 50), THREADS (default 2),
# ROUNDS (default 3; the two servers are measured alternately, the median ratio is printed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/http-rel}
duration=${DURATION:-10s}
conns=${CONNECTIONS:-50}
threads=${THREADS:-2}
rounds=${ROUNDS:-3}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk nginx)" >&2; exit 1; }
done

if [ ! -x "$build/bench/http/http_bench_server" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON -DKIVO_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 http_bench_server >/dev/null
fi

source "$root/bench/common.bash"
bench_workdir

# Our server: the request log writes one line per request to standard error, as in the node.
"$build/bench/http/http_bench_server" 127.0.0.1:0 >"$work/kivo.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/kivo.out" 2>/dev/null && break; sleep 0.1; done
kport=$(awk '/listening/ {print $2}' "$work/kivo.out")
[ -n "$kport" ] || { echo "http_bench_server did not start" >&2; exit 1; }

# nginx with a private prefix, on a free port, serving a small static JSON file.
nport=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/html"
chmod 755 "$work" "$work/nginx" "$work/nginx/html"  # nginx workers may run as an unprivileged user
printf '{"setup_complete":false,"node_id":"3f0c5b1e-8a51-4d0b-9e55-2a7c1c1e9a10","device_name":"bench"}\n' \
  >"$work/nginx/html/status.json"
chmod 644 "$work/nginx/html/status.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/html;
    location / { default_type application/json; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/stderr" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/status.json" >/dev/null 2>&1 && break; sleep 0.1; done

for url in "http://127.0.0.1:$kport/api/v1/setup/status" "http://127.0.0.1:$nport/status.json"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  [ "$code" = 200 ] || { echo "$url answers $code, not 200" >&2; exit 1; }
done

run() {  # url -> requests/s
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$1" >"$work/wrk.txt"
  if grep -q -e 'Non-2xx' -e 'Socket errors' "$work/wrk.txt"; then
    echo "errors against $1:" >&2
    grep -e 'Non-2xx' -e 'Socket errors' "$work/wrk.txt" >&2
  fi
  sed -n 's/^Requests\/sec: *//p' "$work/wrk.txt"
}

run "http://127.0.0.1:$kport/api/v1/setup/status" >/dev/null  # warm-up
run "http://127.0.0.1:$nport/status.json" >/dev/null

# Alternate the two servers so that a change in machine load hits both alike.
echo "wrk -t$threads -c$conns -d$duration, $rounds rounds, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
for r in $(seq "$rounds"); do
  kivo=$(run "http://127.0.0.1:$kport/api/v1/setup/status")
  kivo_lat=$(awk '/ 99%/ {print $2}' "$work/wrk.txt")
  nginx_rps=$(run "http://127.0.0.1:$nport/status.json")
  nginx_lat=$(awk '/ 99%/ {print $2}' "$work/wrk.txt")
  ratio=$(python3 -c "print('%.2f' % ($kivo / $nginx_rps))")
  ratios+=("$ratio")
  printf 'round %d: kivo GET /api/v1/setup/status %10s req/s (p99 %s) | nginx static file %10s req/s (p99 %s) | ratio %s\n' \
    "$r" "$kivo" "$kivo_lat" "$nginx_rps" "$nginx_lat" "$ratio"
done
python3 -c "import statistics,sys; print('median ratio kivo/nginx: %.2f' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
