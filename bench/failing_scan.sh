#!/usr/bin/env bash
# The scan of a failing disk against the same disk without errors, in one
# boot of the SCSI test guest (tests/scsivm/run-in-scsi-vm.sh): the kernel's
# scsi_debug disk (/dev/sda, 128 MiB) whose BAD_BLOCKS blocks from block
# 150000 answer MEDIUM ERROR, switched on and off between runs through the
# module's medium_error_count.
#
# Each round times a run without a scan (the fixed part: CPU probe, reports),
# the scan of the healthy disk and the scan of the failing one (kelvarin with
# NumberOfThreads -1); a scan's time is its run's time less the fixed part's
# median. The figure is failing / healthy of the medians; the goal is at most
# 1.5.
#
#   bench/failing_scan.sh [path to kelvarin_static]
#
# Environment: ROUNDS (3), BAD_BLOCKS (16), STEP_KB (1024), KEEP_DIR.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/kelvarin_output.sh"
top=$here/..
kelvarin=$(realpath "${1:-${KELVARIN_STATIC:-$top/build/tests/scsivm/kelvarin_static}}")
rounds=${ROUNDS:-3}
bad=${BAD_BLOCKS:-16}
step_kb=${STEP_KB:-1024}
goal=1.5

[[ -x $kelvarin ]] || {
  echo "no kelvarin_static at $kelvarin (cmake --build build --target kelvarin_static)" >&2
  exit 1
}
kernel_root=$("$top/scripts/fetch-test-kernel" --print-root)
"$top/scripts/fetch-test-kernel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stage"
cp "$kelvarin" "$work/stage/kelvarin_static"

timeout=$((120 + rounds * 3 * 60))
echo "booting the guest: $rounds rounds, $bad unreadable blocks ..." >&2
rc=0
"$top/tests/scsivm/run-in-scsi-vm.sh" -q --raw --kernel-root "$kernel_root" --ndisks 0 \
  --modules scsi_debug \
  --append "scsi_debug.dev_size_mb=128 scsi_debug.opts=2 scsi_debug.medium_error_start=150000 scsi_debug.medium_error_count=$bad" \
  --timeout "$timeout" --outdir "$work/back" --file "$work/stage/kelvarin_static" \
  --env ROUNDS="$rounds" --env BAD_BLOCKS="$bad" --env STEP_KB="$step_kb" \
  -- "$here/failing_scan-guest.sh" >"$work/lines" 2>"$work/err" || rc=$?
guest_results "$work" "$rc"
awk -v goal="$goal" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    lo = a[1]; hi = a[n]
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "time" { v[$2] = v[$2] " " $4 }
  END {
    if (!("healthy" in v) || !("failing" in v)) { print "no figures came back"; exit 1 }
    fixed = median(v["reports"])
    printf "\n%-22s %8.0f ms (%d-%d)\n", "run without a scan", fixed, lo, hi
    h = median(v["healthy"]); printf "%-22s %8.0f ms (%d-%d)\n", "healthy disk, whole run", h, lo, hi
    f = median(v["failing"]); printf "%-22s %8.0f ms (%d-%d)\n", "failing disk, whole run", f, lo, hi
    hs = h - fixed; fs = f - fixed
    printf "\nscan alone: healthy %.0f ms, failing %.0f ms\n", hs, fs
    if (hs > 0) printf "failing / healthy  %.2f  goal at most %.1f%s\n", fs / hs, goal, (fs / hs <= goal ? "" : " (above)")
    printf "(medians over the rounds, times of /proc/uptime in 10 ms)\n"
  }' "$work/lines"
