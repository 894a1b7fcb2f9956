#!/usr/bin/env bash
# kelvarin's transfer rates over iSCSI against iscsi-perf's (libiscsi-bin) on
# the same LUN of a private tgtd on 127.0.0.1, measured in the same run, with
# the same request size and one request at a time on both sides:
#
#   hardware  Surface-to-Cache of read 1 (READ(10) ascending from block 0) of
#             one hardware-level thread, against iscsi-perf's sequential READ(16)
#             of the same number of blocks, one in flight (-m 1)
#   scan      the whole linear scan (its bytes over the sum of its step times,
#             READ(16) of one step each), against iscsi-perf with the step as
#             its request size, one in flight
#   hw/busy   the hardware test again, iscsi-perf now beside a busy loop, as
#             kelvarin's thread reads beside its busy main thread
#
# The rounds alternate the two programs (and which goes first); each figure is
# the median of ROUNDS. The ratio is kelvarin / iscsi-perf; 1.00 means the
# same rate.
#
#   bench/iscsi_vs_iscsi_perf.sh [path to kelvarin]
#
# Environment: IMAGE_MIB (1024), HW_REQUESTS (1536), STEP_KB (1024),
# ROUNDS (5), PERF_SECONDS (3), BENCH_DIR (a new temporary directory, removed
# afterwards unless given). Needs tgt and libiscsi-bin (scripts/install-deps);
# runs as any user.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/kelvarin_output.sh"
scripts=$here/../tests/iscsi
kelvarin=${1:-${KELVARIN:-$here/../build/benchmark/kelvarin}}
kelvarin=$(realpath "$kelvarin")
image_mib=${IMAGE_MIB:-1024}
hw_requests=${HW_REQUESTS:-1536}
step_kb=${STEP_KB:-1024}
rounds=${ROUNDS:-5}
perf_seconds=${PERF_SECONDS:-3}

for tool in tgtd iscsi-perf python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x $kelvarin ]] || { echo "no kelvarin at $kelvarin" >&2; exit 1; }

if [[ -n ${BENCH_DIR:-} ]]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
fi
image=$work/disk.img
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export STATE_DIR=$work/tgt

cleanup() {
  "$scripts/stop-target.sh" "$port" 2>/dev/null || true
  [[ -n ${BENCH_DIR:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

if [[ ! -f $image || $(stat -c %s "$image") -ne $((image_mib * 1048576)) ]]; then
  echo "writing a ${image_mib} MiB image of random data ..." >&2
  dd if=/dev/urandom of="$image" bs=1M count="$image_mib" status=none
fi
url=$("$scripts/start-target.sh" "$image" "$port" 2>/dev/null | tail -n 1)

# One kelvarin run in a fresh directory, the LUN named lun1 in the Drives
# key; prints its standard output.
#   run_kelvarin threads requests
run_kelvarin() {
  local threads=$1 requests=$2
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  write_settings "$dir/settings.reg" "$threads" 0 "$requests" lun1
  cat >>"$dir/settings.reg" <<EOF

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Drives]
"lun1"="$url"
EOF
  chmod 600 "$dir/settings.reg"
  (cd "$dir" && KELVARIN_REGISTRY=settings.reg "$kelvarin" 2>/dev/null) || true
  rm -rf "$dir"
}

# iscsi-perf's average over its run, one request in flight, in bytes per
# millisecond: its average IOPS times the request size.
#   run_perf blocks
run_perf() {
  local blocks=$1
  iscsi-perf -m 1 -b "$blocks" -t "$perf_seconds" "$url" 2>/dev/null | tr '\r' '\n' |
    awk -v bytes=$((blocks * 512)) '
      /^iops average [0-9]+/ { iops = $3 }
      END { if (iops == "") exit 1; printf "%.1f\n", iops * bytes / 1000 }'
}

# The same beside a busy loop, as kelvarin's thread reads beside its main
# thread (the loaded CPU probe, then its busy-wait): what that costs here,
# where the target shares the processors with both.
run_perf_busy() {
  local busy rc=0
  (while :; do :; done) &
  busy=$!
  run_perf "$1" || rc=$?
  kill "$busy"
  wait "$busy" 2>/dev/null || true
  return "$rc"
}

# The request size of the session, as kelvarin prints it.
probe=$(run_kelvarin 1 130)
transfer=$(transfer_bytes "$probe")
echo "LUN ${image_mib} MiB at $url, request ${transfer} bytes, ${hw_requests} requests per" \
  "pass, scan step ${step_kb} KBytes, ${rounds} rounds, iscsi-perf ${perf_seconds} s a round"

declare -A kel perf
measure() {  # name kelvarin-command iscsi-perf-command
  local name=$1 i
  local -a k=() p=()
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      k+=("$(eval "$2")")
      p+=("$(eval "$3")")
    else
      p+=("$(eval "$3")")
      k+=("$(eval "$2")")
    fi
  done
  kel[$name]=$(printf '%s\n' "${k[@]}" | median)
  perf[$name]=$(printf '%s\n' "${p[@]}" | median)
  echo "$name: kelvarin ${k[*]}, iscsi-perf ${p[*]}" >&2
}

measure "hardware" "run_kelvarin 1 $hw_requests | first_pass_total" "run_perf $((transfer / 512))"
measure "scan" "run_kelvarin -1 $hw_requests | scan_rate" "run_perf $((step_kb * 2))"
measure "hw/busy" "run_kelvarin 1 $hw_requests | first_pass_total" "run_perf_busy $((transfer / 512))"

printf '\n%-10s %16s %16s %7s %7s\n' "test" "kelvarin KB/s" "iscsi-perf KB/s" "ratio" "target"
for name in hardware scan hw/busy; do
  awk -v n="$name" -v k="${kel[$name]}" -v p="${perf[$name]}" -v t=0.95 'BEGIN {
    r = p > 0 ? k / p : 0
    printf "%-10s %16.1f %16.1f %7.3f %7.2f %s\n", n, k, p, r, t, (r >= t ? "" : "(below)") }'
done
