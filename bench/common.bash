# Shared parts of the benchmark scripts; source it, then call bench_workdir.

# ensure_node root build: configures and builds the Release kivo-node in build unless
# it is there already.
ensure_node() {
  if [ ! -x "$2/src/app/kivo-node" ]; then
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_BENCH=ON >/dev/null
    ninja -C "$2" -j2 kivo-node >/dev/null
  fi
}

# bench_workdir [parent]: a fresh directory in $work, removed on exit together with
# every process whose pid the script adds to $pids.
bench_workdir() {
  work=$(mktemp -d ${1:+"$1/bench.XXXXXX"})
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# A free TCP port on 127.0.0.1.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_node binary dir: starts a kivo-node with its config and data in dir (created),
# its S3 and management ports free ports on 127.0.0.1, and waits until its S3 port
# answers. The config counts as set up and names an unusable signaling URL, so the node
# serves S3 with its mesh disabled: no signaling server and no peer take a share of the
# machine during a measurement. Sets node_pid and node_url; adds the pid to $pids.
start_node() {
  local bin=$1 dir=$2 port
  mkdir -p "$dir"
  port=$(free_port)
  cat >"$dir/config.json" <<CONF
{"port": "$port", "management_port": "$(free_port)", "signaling_url": "host.example:9000",
 "signaling_token": "a.b.c", "storage_secret": "00000000000000000000000000000000"}
CONF
  (cd "$dir" && KIVO_S3_HOST=127.0.0.1 exec "$bin" -config config.json >/dev/null 2>"$dir/node.log") &
  node_pid=$!
  pids+=("$node_pid")
  node_url="http://127.0.0.1:$port"
  for _ in $(seq 200); do curl -sf -o /dev/null "$node_url/" 2>/dev/null && return 0; sleep 0.1; done
  echo "kivo-node did not start ($bin)" >&2
  cat "$dir/node.log" >&2
  return 1
}

# timed command...: runs it with its output dropped and prints its wall time in seconds.
timed() {
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.2f", e - s }'
}

# median value...: the median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
