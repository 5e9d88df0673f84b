#!/usr/bin/env bash
# Large S3 uploads into a real kivo-node against the limits of the same machine, in one
# run: the stages an upload is made of (disk write with fsync, MD5, SHA-256) timed on
# their own over the same bytes, then a 1 GiB PUT (curl -T) and a 1 GiB multipart upload
# (8 parts of 128 MiB, then the completion), each with its wall time and the node's CPU
# seconds (utime + stime of the process, from /proc/<pid>/stat before and after).
# Given a second build directory (BASE=dir), its node is measured in the same run, in
# alternate rounds, and printed beside.
#
#   bench/s3_upload.sh [release build dir, default build/bench]
# Environment: SIZE_MB (default 1024), PARTS (default 8), ROUNDS (default 3; medians),
# BASE (a second release build directory to compare with), MULTIPART (0: PUTs only).
# Everything on 127.0.0.1; the data directories are on the disk of the build directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
size_mb=${SIZE_MB:-1024}
nparts=${PARTS:-8}
rounds=${ROUNDS:-3}
multipart=${MULTIPART:-1}

for tool in curl openssl dd python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bootstrap installs it)" >&2; exit 1; }
done
source "$root/bench/common.bash"
ensure_node "$root" "$build"
build=$(cd "$build" && pwd)
bench_workdir "$build"

bytes=$((size_mb * 1048576))
part_bytes=$((bytes / nparts))
gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
file="$work/object.bin"
echo "preparing a ${size_mb} MiB file of random bytes"
head -c "$bytes" /dev/urandom >"$file"
for n in $(seq "$nparts"); do
  dd if="$file" of="$work/part$n" bs=1M skip=$(((n - 1) * part_bytes / 1048576)) count=$((part_bytes / 1048576)) \
    status=none
done
want_md5=$(openssl dgst -md5 -r "$file" | cut -d' ' -f1)

# --- the stages on their own, over the same bytes (measured in every round, beside the
# uploads, so that both see the same load on the machine) ---
# Seconds to hash the whole size at the speed `openssl speed` measures (wall clock, 16 KiB
# blocks): the digest alone, without the reading that `openssl dgst` adds.
digest_s() {
  openssl speed -elapsed -evp "$1" -bytes 16384 -seconds 2 2>/dev/null |
    awk -v a="$1" -v b="$bytes" 'tolower($1) == a { v = $NF; sub(/k$/, "", v); printf "%.2f", b / (v * 1000) }'
}
stages_once() {
  sync
  local dd_s
  dd_s=$(timed dd if="$file" of="$work/dd.out" bs=1M conv=fsync status=none)
  rm -f "$work/dd.out"
  echo "$dd_s $(digest_s md5) $(digest_s sha256)"
}

# --- the nodes ---
names=(this)
bins=("$build/src/app/kivo-node")
if [ -n "${BASE:-}" ]; then
  names+=(base)
  bins+=("$(cd "$BASE" && pwd)/src/app/kivo-node")
fi
declare -A url pid
for i in "${!names[@]}"; do
  name=${names[$i]}
  start_node "${bins[$i]}" "$work/node-$name"
  pid[$name]=$node_pid
  url[$name]=$node_url
  curl -sf -X PUT "${url[$name]}/bench" >/dev/null
done

clk=$(getconf CLK_TCK)
cpu() { awk -v t="$clk" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }

# One PUT; prints "wall cpu".
put_once() {
  local name=$1 key=$2 c0 c1 wall etag
  c0=$(cpu "${pid[$name]}")
  wall=$(curl -sf -T "$file" -D "$work/h" -o /dev/null -w '%{time_total}' "${url[$name]}/bench/$key")
  c1=$(cpu "${pid[$name]}")
  etag=$(awk 'tolower($1) == "etag:" { gsub(/[\r"]/, "", $2); print $2 }' "$work/h")
  [ "$etag" = "$want_md5" ] || { echo "PUT answered ETag $etag, want $want_md5" >&2; exit 1; }
  curl -sf -X DELETE "${url[$name]}/bench/$key" >/dev/null
  echo "$wall $(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }')"
}

# One multipart upload, initiation to completion answer; prints "wall cpu".
multipart_once() {
  local name=$1 key=$2 c0 c1 t0 t1 id xml etag n
  c0=$(cpu "${pid[$name]}")
  t0=$(date +%s.%N)
  id=$(curl -sf -X POST "${url[$name]}/bench/$key?uploads" | sed -n 's:.*<UploadId>\([0-9a-f]*\)</UploadId>.*:\1:p')
  xml="<CompleteMultipartUpload>"
  for n in $(seq "$nparts"); do
    curl -sf -T "$work/part$n" -D "$work/h" -o /dev/null "${url[$name]}/bench/$key?uploadId=$id&partNumber=$n"
    etag=$(awk 'tolower($1) == "etag:" { gsub(/[\r"]/, "", $2); print $2 }' "$work/h")
    xml+="<Part><PartNumber>$n</PartNumber><ETag>\"$etag\"</ETag></Part>"
  done
  xml+="</CompleteMultipartUpload>"
  curl -sf -X POST --data-binary "$xml" -o "$work/done.xml" "${url[$name]}/bench/$key?uploadId=$id"
  t1=$(date +%s.%N)
  c1=$(cpu "${pid[$name]}")
  grep -q "$want_md5" "$work/done.xml" || { echo "completion answered: $(cat "$work/done.xml")" >&2; exit 1; }
  curl -sf -X DELETE "${url[$name]}/bench/$key" >/dev/null
  awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.2f %.2f\n", e - s, b - a }'
}

declare -A put_w put_c mp_w mp_c
for name in "${names[@]}"; do put_w[$name]=""; put_c[$name]=""; mp_w[$name]=""; mp_c[$name]=""; done
dd_all="" md5_all="" sha_all=""
for r in $(seq "$rounds"); do
  read -r a b c < <(stages_once)
  dd_all+="$a " md5_all+="$b " sha_all+="$c "
  for name in "${names[@]}"; do
    read -r w c < <(put_once "$name" "put$r")
    put_w[$name]+="$w "
    put_c[$name]+="$c "
    [ "$multipart" = 1 ] || continue
    read -r w c < <(multipart_once "$name" "mp$r")
    mp_w[$name]+="$w "
    mp_c[$name]+="$c "
  done
done

echo
echo "S3 uploads of ${size_mb} MiB into kivo-node, loopback, medians of $rounds rounds"
dd_s=$(median $dd_all) md5_s=$(median $md5_all) sha_s=$(median $sha_all)
slowest=$(printf '%s\n' "$dd_s" "$md5_s" "$sha_s" | sort -g | tail -1)
echo "stages on their own:"
printf '  %-40s %7.2f s   (rounds: %s)\n' "disk write + fsync (dd conv=fsync)" "$dd_s" "$dd_all"
printf '  %-40s %7.2f s   (rounds: %s)\n' "MD5 (openssl speed -elapsed)" "$md5_s" "$md5_all"
printf '  %-40s %7.2f s   (rounds: %s)\n' "SHA-256 (openssl speed -elapsed)" "$sha_s" "$sha_all"
printf '  %-40s %7.2f s\n' "slowest single stage" "$slowest"
echo
for i in "${!names[@]}"; do
  name=${names[$i]}
  pw=$(median ${put_w[$name]})
  pc=$(median ${put_c[$name]})
  mw=$(median ${mp_w[$name]:-0})
  mc=$(median ${mp_c[$name]:-0})
  echo "node: $name (${bins[$i]})"
  printf '  %-40s %7.2f s  %5.2f x slowest stage  CPU %5.2f s = %4.2f s/GiB   (rounds: %s/ %s)\n' \
    "PUT" "$pw" "$(awk -v a="$pw" -v b="$slowest" 'BEGIN { print a / b }')" "$pc" \
    "$(awk -v a="$pc" -v g="$gib" 'BEGIN { print a / g }')" "${put_w[$name]}" "${put_c[$name]}"
  # The parts and the assembly are one after the other by the protocol, each with every
  # stage over the whole content: the bound is twice the slowest stage.
  printf '  %-40s %7.2f s  %5.2f x 2 x slowest  CPU %5.2f s = %4.2f s/GiB   (rounds: %s/ %s)\n' \
    "multipart ($nparts parts + completion)" "$mw" "$(awk -v a="$mw" -v b="$slowest" 'BEGIN { print a / b / 2 }')" "$mc" \
    "$(awk -v a="$mc" -v g="$gib" 'BEGIN { print a / g }')" "${mp_w[$name]}" "${mp_c[$name]}"
  printf '  %-40s %7s KiB\n' "node peak RSS" "$(hwm "${pid[$name]}")"
done
