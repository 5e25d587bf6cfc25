#!/usr/bin/env bash
# The portable update path on a 100 MB signed package served on loopback, against curl
# downloading the same file to /dev/null plus minisign verifying it, and its peak memory
# against the package size. Targets: time within 1.2 x, peak memory at most 2.3 x.
# Usage: bench/update_bench.sh [BUILD_DIR] [SIZE_MB] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/demo}
size_mb=${2:-100}
runs=${3:-5}
python=/usr/bin/python3
[[ -x $python ]] || python=python3
tool=$build/bench/update_bench
[[ -x $tool ]] || { echo "build the update_bench target first ($tool)" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An incompressible program, stored, so the archive is the package size.
mkdir "$work/stage"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/stage/PlumoraOrvane.exe"
(cd "$work/stage" && zip -q -X -0 "$work/package.zip" PlumoraOrvane.exe)
rm "$work/stage/PlumoraOrvane.exe"
minisign -S -s "$root/tests/fixtures/keys/test.key" -m "$work/package.zip" >/dev/null
signature=$(base64 -w0 "$work/package.zip.minisig")
pubkey=$(base64 -w0 "$root/tests/fixtures/keys/test.pub")
package_bytes=$(stat -c %s "$work/package.zip")

coproc SERVER { exec "$python" -I "$root/tests/fixtures/update_server/server.py" "$work/routes.json"; }
server_pid=$SERVER_PID
read -r _ port <&"${SERVER[0]}"
base="http://127.0.0.1:$port"
cat >"$work/routes.json" <<JSON
{"/package.zip": {"body_file": "$work/package.zip", "chunk_size": 1048576},
 "/manifest.json": {"body": "{\"version\": \"9.9.9\", \"platforms\": {\"windows-x86_64\": {\"url\": \"$base/package.zip\", \"signature\": \"$signature\"}}}"}}
JSON

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours=() floor=() rss=() touch=()
for ((i = 0; i < runs; i++)); do
  # Alternate the order so neither side always gets the warm cache.
  for side in a b; do
    if [[ $side == a && $((i % 2)) == 0 || $side == b && $((i % 2)) == 1 ]]; then
      line=$("$tool" "$base/manifest.json" "$pubkey")
      ours+=("$("$python" -c 'import json,sys; print(json.loads(sys.argv[1])["total_s"])' "$line")")
      rss+=("$("$python" -c 'import json,sys; print(json.loads(sys.argv[1])["peak_rss_bytes"])' "$line")")
    else
      t0=$(now)
      curl -s -o /dev/null "$base/package.zip"
      minisign -V -p "$root/tests/fixtures/keys/test.pub" -m "$work/package.zip" -q
      t1=$(now)
      floor+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    fi
  done
  # What merely filling fresh memory for the package and the program costs on this machine.
  touch+=("$("$tool" --touch $((2 * package_bytes)))")
done

ours_med=$(printf '%s\n' "${ours[@]}" | median)
floor_med=$(printf '%s\n' "${floor[@]}" | median)
rss_max=$(printf '%s\n' "${rss[@]}" | sort -g | tail -1)
touch_med=$(printf '%s\n' "${touch[@]}" | median)
"$python" - "$ours_med" "$floor_med" "$rss_max" "$package_bytes" "$runs" "$touch_med" <<'PY'
import sys
ours, floor, rss, size, runs = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
touch = float(sys.argv[6])
ratio, mem = ours / floor, rss / size
print(f"package {size / 1e6:.1f} MB, {runs} runs each (medians)")
print(f"download-verify-extract {ours:.3f} s; curl to /dev/null + minisign -V {floor:.3f} s; ratio {ratio:.2f} (target <= 1.2)")
print(f"filling fresh memory for package + program alone: {touch:.3f} s; "
      f"ratio without it {(ours - touch) / floor:.2f}")
print(f"peak memory {rss / 1e6:.1f} MB = {mem:.2f} x package (target <= 2.3)")
sys.exit(0 if ratio <= 1.2 and mem <= 2.3 else 1)
PY
