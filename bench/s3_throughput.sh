#!/usr/bin/env bash
# S3 throughput against the limits of the same machine, measured in one run:
#   - one large PUT and GET over loopback with curl (default 1 GiB), next to
#     disk write with fsync of the same size (dd conv=fsync), the SHA-256 and MD5
#     speed of `openssl speed`, and nginx serving the same file for GET;
#   - peak RSS of the node after a 1 MiB PUT+GET and after the large one (it must
#     not grow with object size);
#   - 4 KiB PUTs from 16 concurrent connections (wrk): requests/s and p99 latency.
# The server is the kivo-node binary of a Release build, started as its own process
# (bench/common.bash start_node) with LOG_LEVEL=error by default, so that the request log
# of the 4 KiB PUTs is not part of the figures. Everything on 127.0.0.1; the data
# directory is on the disk of the build directory.
#
#   bench/s3_throughput.sh [release build dir, default build/bench]
# Environment: SIZE_MB (default 1024), DURATION (default 10s), CONNECTIONS (default 16),
# LOG_LEVEL (the node's, default error).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
size_mb=${SIZE_MB:-1024}
duration=${DURATION:-10s}
conns=${CONNECTIONS:-16}

for tool in curl wrk nginx openssl dd; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bootstrap installs it)" >&2; exit 1; }
done
source "$root/bench/common.bash"
ensure_node "$root" "$build"
build=$(cd "$build" && pwd)
bench_workdir "$build"

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1048576 }'; }

file="$work/object.bin"
bytes=$((size_mb * 1048576))
echo "preparing a ${size_mb} MiB file of random bytes"
head -c "$bytes" /dev/urandom >"$file"

# --- machine limits ---
sync
start=$(date +%s.%N)
dd if="$file" of="$work/dd.out" bs=1M conv=fsync status=none
end=$(date +%s.%N)
dd_mbps=$(mbps "$bytes" "$(echo "$end - $start" | bc)")
rm -f "$work/dd.out"
speed() {  # openssl speed of one digest on 16 KiB blocks, in MB/s (1e6 bytes)
  openssl speed -evp "$1" -bytes 16384 -seconds 2 2>/dev/null | awk -v a="$1" 'tolower($1) == a { v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1000000 }'
}
sha_mbps=$(speed sha256)
md5_mbps=$(speed md5)

# --- the node ---
export LOG_LEVEL=${LOG_LEVEL:-error}
start_node "$build/src/app/kivo-node" "$work/node"
spid=$node_pid
url=$node_url
curl -sf -X PUT "$url/bench" >/dev/null
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$spid/status"; }

head -c 1048576 /dev/urandom >"$work/small.bin"
curl -sf -T "$work/small.bin" "$url/bench/small" >/dev/null
curl -sf -o /dev/null "$url/bench/small"
rss_small=$(hwm)

put=$(curl -sf -T "$file" -o /dev/null -w '%{time_total}' "$url/bench/large")
rss_put=$(hwm)
get=$(curl -sf -o "$work/got.bin" -w '%{time_total}' "$url/bench/large")
rss_get=$(hwm)
cmp -s "$file" "$work/got.bin" && same=yes || same=NO
rm -f "$work/got.bin"
get2=$(curl -sf -o /dev/null -w '%{time_total}' "$url/bench/large")

# --- nginx serving the same file ---
nport=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/www"
ln "$file" "$work/nginx/www/object.bin"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nport; root $work/nginx/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nport/object.bin" -r 0-0 && break; sleep 0.1; done
nginx_get=$(curl -sf -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nport/object.bin")
nginx_get_file=$(curl -sf -o "$work/ngx.bin" -w '%{time_total}' "http://127.0.0.1:$nport/object.bin")
rm -f "$work/ngx.bin"

# --- 4 KiB PUTs, 16 connections ---
cat >"$work/put4k.lua" <<'LUA'
local counter = 0
local body = string.rep("k", 4096)
function setup(thread)
  thread:set("prefix", tostring(math.random(1, 1000000000)))
end
request = function()
  counter = counter + 1
  return wrk.format("PUT", "/bench/small/" .. prefix .. "-" .. counter, {["Content-Type"] = "text/plain"}, body)
end
LUA
wrk_out=$(wrk -t2 -c"$conns" -d"$duration" --latency -s "$work/put4k.lua" "$url" 2>&1)
rps=$(awk '/Requests\/sec/ { print $2 }' <<<"$wrk_out")
p99=$(awk '$1 == "99%" { print $2 }' <<<"$wrk_out")
p50=$(awk '$1 == "50%" { print $2 }' <<<"$wrk_out")
non2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$wrk_out")
rss_end=$(hwm)

echo
echo "S3 throughput, ${size_mb} MiB object, loopback, one run"
printf '  %-44s %8s MB/s\n' "disk write + fsync (dd conv=fsync)" "$dd_mbps"
printf '  %-44s %8s MB/s\n' "openssl speed sha256 (16 KiB blocks)" "$sha_mbps"
printf '  %-44s %8s MB/s\n' "openssl speed md5 (16 KiB blocks)" "$md5_mbps"
printf '  %-44s %8s MiB/s (%.2fs)\n' "S3 PUT (curl -T, hash + fsync + index)" "$(mbps "$bytes" "$put")" "$put"
printf '  %-44s %8s MiB/s (%.2fs, content identical: %s)\n' "S3 GET to a file" "$(mbps "$bytes" "$get")" "$get" "$same"
printf '  %-44s %8s MiB/s\n' "S3 GET to /dev/null" "$(mbps "$bytes" "$get2")"
printf '  %-44s %8s MiB/s\n' "nginx GET to a file (sendfile)" "$(mbps "$bytes" "$nginx_get_file")"
printf '  %-44s %8s MiB/s\n' "nginx GET to /dev/null (sendfile)" "$(mbps "$bytes" "$nginx_get")"
printf '  %-44s %8s KiB\n' "node peak RSS after 1 MiB PUT+GET" "$rss_small"
printf '  %-44s %8s KiB\n' "node peak RSS after ${size_mb} MiB PUT" "$rss_put"
printf '  %-44s %8s KiB\n' "node peak RSS after ${size_mb} MiB GET" "$rss_get"
echo
echo "4 KiB PUTs, $conns connections, $duration (wrk):"
printf '  %-44s %8s\n' "requests/s" "$rps"
printf '  %-44s %8s\n' "p50 latency" "$p50"
printf '  %-44s %8s\n' "p99 latency" "$p99"
[ -n "$non2xx" ] && printf '  %-44s %8s\n' "non-2xx answers" "$non2xx"
printf '  %-44s %8s KiB\n' "node peak RSS at the end" "$rss_end"
