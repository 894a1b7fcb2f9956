#!/usr/bin/env bash
# kelvarin's hardware-level rate through the Linux SCSI stack against sg_dd's
# on the same node with the same requests, in one boot of the SCSI test guest
# (tests/scsivm/run-in-scsi-vm.sh: QEMU TCG, virtio-scsi, a scsi-hd disk):
#
#   sg0      kelvarin on sg0 against sg_dd on /dev/sg0 (sg reserved buffer,
#            /proc/scsi/sg/allow_dio 0, as the kernel starts)
#   sg0-dio  the same with allow_dio 1, sg_dd with dio=1
#   sda      kelvarin on sda against sg_dd blk_sgio=1 on /dev/sda (SG_IO on
#            the block device)
#
# kelvarin runs one hardware-level thread of 128 + TIMED_REQUESTS requests; its
# figure is read 1 (Surface-to-Cache at logical block 0: the timed requests,
# ascending from block 128 x B). sg_dd reads the same TIMED_REQUESTS requests
# of B blocks from the same block (bpt=B), where B is the request size kelvarin
# derives from the adapter (2023 blocks of 512 bytes with QEMU's defaults).
# The pairs alternate in ROUNDS rounds (who goes first alternates too); each
# figure is the median with the minimum and maximum, in bytes per millisecond
# ("KBytes/sec" as kelvarin prints it). The ratio is kelvarin / sg_dd of the
# medians, with the range of the ratios of the rounds.
#
#   bench/sgio_vs_sg_dd.sh [path to kelvarin_static]
#
# Environment: ROUNDS (5), TIMED_REQUESTS (64), TESTS ("sg0 sg0-dio sda"),
# DISK_MIB (512), CPUS (2), KEEP_DIR (keep the guest's raw lines there).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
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

# About 12 s per kelvarin run and pair under emulation, with room to spare.
timeout=$((120 + rounds * 3 * 60))
echo "booting the guest: $rounds rounds of ${tests// /, }, $timed timed requests each ..." >&2
rc=0
"$top/tests/scsivm/run-in-scsi-vm.sh" -q --raw --kernel-root "$kernel_root" \
  --cpus "$cpus" --size "$disk_mib" --fill zero --timeout "$timeout" \
  --outdir "$work/back" --file "$work/stage/kelvarin_static" --file "$sg_dd" \
  --env ROUNDS="$rounds" --env TIMED="$timed" --env TESTS="$tests" \
  -- "$here/sgio_vs_sg_dd-guest.sh" >"$work/lines" 2>"$work/err" || rc=$?
if [[ -n ${KEEP_DIR:-} ]]; then
  mkdir -p "$KEEP_DIR"
  cp "$work/lines" "$work/err" "$KEEP_DIR/"
fi
if ((rc != 0)); then
  echo "the guest failed with exit code $rc:" >&2
  cat "$work/lines" "$work/err" >&2
  exit 1
fi

sed -n 's/^info //p' "$work/lines"
awk -v target="$target" '
  function sorted_stats(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    med = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    lo = a[1]; hi = a[n]
  }
  $1 == "rate" {
    if (!($2 in seen)) { seen[$2] = 1; order[++tests] = $2 }
    v[$2, $3] = v[$2, $3] " " $5
    r[$2, $3, $4] = $5
    rounds[$2] = $4 > rounds[$2] ? $4 : rounds[$2]
  }
  END {
    if (tests == 0) { print "no figures came back"; exit 1 }
    printf "\n%-8s %-27s %-27s %-21s %s\n", "test", "kelvarin KB/s (min-max)",
      "sg_dd KB/s (min-max)", "ratio (min-max)", "target"
    for (i = 1; i <= tests; i++) {
      t = order[i]
      sorted_stats(v[t, "kelvarin"]); km = med; kl = lo; kh = hi
      sorted_stats(v[t, "sg_dd"]); sm = med; sl = lo; sh = hi
      ratios = ""
      for (k = 1; k <= rounds[t]; k++)
        if (r[t, "sg_dd", k] > 0) ratios = ratios " " r[t, "kelvarin", k] / r[t, "sg_dd", k]
      sorted_stats(ratios)
      ratio = sm > 0 ? km / sm : 0
      printf "%-8s %9.1f (%6.1f-%6.1f)  %9.1f (%6.1f-%6.1f)  %5.2f (%4.2f-%4.2f)  %5.2f %s\n",
        t, km, kl, kh, sm, sl, sh, ratio, lo, hi, target, (ratio >= target ? "" : "(below)")
    }
  }' "$work/lines"
