#!/usr/bin/env bash
# kelvarin's hardware-level rate through the Linux SCSI stack against sg_dd's
# on the same node with the same requests, in one boot of the SCSI test guest
# (tests/scsivm/run-in-scsi-vm.sh: QEMU TCG, virtio-scsi, a scsi-hd disk):
#
#   sg0      kelvarin on sg0 against sg_dd on /dev/sg0 (sg reserved buffer,
#            the sg driver's allow_dio 0, as the kernel starts)
#   sg0-dio  the same with allow_dio 1, sg_dd with dio=1
#   sda      kelvarin on sda against sg_dd blk_sgio=1 on /dev/sda (SG_IO on
#            the block device)
#
# kelvarin runs one hardware-level thread of 128 + TIMED_REQUESTS requests; its
# figure is read 1 (Surface-to-Cache at logical block 0: the timed requests,
# ascending from block 128 x B). sg_dd reads the same TIMED_REQUESTS requests
# of B blocks from the same block (bpt=B), where B is the request size kelvarin
# derives from the adapter (2023 blocks of 512 bytes with QEMU's defaults).
# While kelvarin's thread reads, its main thread runs the loaded CPU probe and
# then busy-waits, as designed; so sg_dd also runs once beside a busy loop
# (sg_dd+busy), which shows what that costs on this machine.
#
# The runs alternate in ROUNDS rounds (their order turns each round); each
# figure is the median with the minimum and maximum, in bytes per millisecond
# ("KBytes/sec" as kelvarin prints it). A ratio is kelvarin / sg_dd of the
# medians, with the range of the ratios within the rounds.
#
#   bench/sgio_vs_sg_dd.sh [path to kelvarin_static]
#
# Environment: ROUNDS (5), TIMED_REQUESTS (64), TESTS ("sg0 sg0-dio sda"),
# DISK_MIB (512), CPUS (2), KEEP_DIR (keep the guest's raw lines there).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/kelvarin_output.sh"
top=$here/..
kelvarin=$(realpath "${1:-${KELVARIN_STATIC:-$top/build/tests/scsivm/kelvarin_static}}")
rounds=${ROUNDS:-5}
timed=${TIMED_REQUESTS:-64}
tests=${TESTS:-sg0 sg0-dio sda}
disk_mib=${DISK_MIB:-512}
cpus=${CPUS:-2}
target=0.90

[[ -x $kelvarin ]] || {
  echo "no kelvarin_static at $kelvarin (cmake --build build --target kelvarin_static)" >&2
  exit 1
}
sg_dd=$(command -v sg_dd) || { echo "sg_dd is missing: install sg3-utils" >&2; exit 1; }
kernel_root=$("$top/scripts/fetch-test-kernel" --print-root)
"$top/scripts/fetch-test-kernel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stage"
cp "$kelvarin" "$work/stage/kelvarin_static"  # the name the guest side runs

# About 15 s per kelvarin run and trio under emulation, with room to spare.
timeout=$((120 + rounds * 3 * 75))
echo "booting the guest: $rounds rounds of ${tests// /, }, $timed timed requests each ..." >&2
rc=0
"$top/tests/scsivm/run-in-scsi-vm.sh" -q --raw --kernel-root "$kernel_root" \
  --cpus "$cpus" --size "$disk_mib" --fill zero --timeout "$timeout" \
  --outdir "$work/back" --file "$work/stage/kelvarin_static" --file "$sg_dd" \
  --env ROUNDS="$rounds" --env TIMED="$timed" --env TESTS="$tests" \
  -- "$here/sgio_vs_sg_dd-guest.sh" >"$work/lines" 2>"$work/err" || rc=$?
guest_results "$work" "$rc"
awk -v target="$target" '
  function stats(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    med = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    lo = a[1]; hi = a[n]
    return sprintf("%10.1f (%.1f-%.1f)", med, lo, hi)
  }
  # kelvarin / TOOL: ratio of the medians (range over the rounds)
  function ratio(t, tool,   k, list, m) {
    list = ""
    for (k = 1; k <= rounds[t]; k++)
      if (r[t, tool, k] > 0) list = list " " r[t, "kelvarin", k] / r[t, tool, k]
    stats(v[t, "kelvarin"]); m = med
    stats(v[t, tool]); rm = med > 0 ? m / med : 0
    stats(list)
    return sprintf("%5.2f (%.2f-%.2f)", rm, lo, hi)
  }
  $1 == "rate" {
    if (!($2 in seen)) { seen[$2] = 1; order[++tests] = $2 }
    v[$2, $3] = v[$2, $3] " " $5
    r[$2, $3, $4] = $5
    rounds[$2] = $4 > rounds[$2] ? $4 : rounds[$2]
  }
  END {
    if (tests == 0) { print "no figures came back"; exit 1 }
    print ""
    for (i = 1; i <= tests; i++) {
      t = order[i]
      printf "%s\n", t
      printf "  %-12s %s\n", "kelvarin", stats(v[t, "kelvarin"])
      printf "  %-12s %s\n", "sg_dd", stats(v[t, "sg_dd"])
      printf "  %-12s %s\n", "sg_dd+busy", stats(v[t, "sg_dd+busy"])
      x = ratio(t, "sg_dd"); rm1 = rm
      printf "  kelvarin / sg_dd       %s  target %.2f%s\n", x, target, (rm1 >= target ? "" : " (below)")
      printf "  kelvarin / sg_dd+busy  %s\n", ratio(t, "sg_dd+busy")
    }
    print "\n(KBytes/sec: median (min-max) over the rounds)"
  }' "$work/lines"
