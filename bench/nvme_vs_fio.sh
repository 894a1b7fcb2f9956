#!/usr/bin/env bash
# kelvarin's hardware-level rate on an NVMe namespace against fio's with the
# same requests, in one boot of the test guest (tests/scsivm/run-in-scsi-vm.sh:
# QEMU TCG with a QEMU NVMe controller and one namespace):
#
#   ng    kelvarin on ng0n1 (NVMe Read commands through the generic device)
#         against fio --ioengine=io_uring_cmd --cmd_type=nvme on /dev/ng0n1
#   emul  kelvarin on nvme0n1 as an ordinary user, whom Debian 12's kernel
#         sends no NVMe commands for (the emulated disk: O_DIRECT preads of the
#         block device), against fio --ioengine=psync --direct=1 on /dev/nvme0n1
#
# kelvarin runs one hardware-level thread of 128 + TIMED_REQUESTS requests; its
# figure is read 1 (the timed requests, ascending from block 128 x B). fio
# reads the same TIMED_REQUESTS requests of B blocks from the same block at
# queue depth 1, where B is the request size kelvarin derives from the adapter
# report of that path. The runs alternate in ROUNDS rounds; each figure is the
# median with the minimum and maximum in bytes per millisecond ("KBytes/sec"
# as kelvarin prints it). A ratio is of the medians, with its range within
# the rounds.
#
#   bench/nvme_vs_fio.sh [path to kelvarin_static]
#
# Environment: ROUNDS (5), TIMED_REQUESTS (64), DISK_MIB (512), CPUS (2),
# KEEP_DIR (keep the guest's raw lines there).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/kelvarin_output.sh"
top=$here/..
kelvarin=$(realpath "${1:-${KELVARIN_STATIC:-$top/build/tests/scsivm/kelvarin_static}}")
as_user=$(dirname "$kelvarin")/as_user
rounds=${ROUNDS:-5}
timed=${TIMED_REQUESTS:-64}
disk_mib=${DISK_MIB:-512}
cpus=${CPUS:-2}
target=0.95

for f in "$kelvarin" "$as_user"; do
  [[ -x $f ]] || {
    echo "no $f (cmake --build build --target kelvarin_static scsivm_as_user)" >&2
    exit 1
  }
done
fio=$(command -v fio) || { echo "fio is missing: install fio" >&2; exit 1; }
kernel_root=$("$top/scripts/fetch-test-kernel" --print-root)
"$top/scripts/fetch-test-kernel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stage"
cp "$kelvarin" "$work/stage/kelvarin_static"  # the name the guest side runs
truncate -s "${disk_mib}M" "$work/nvme.img"

timeout=$((120 + rounds * 4 * 40))
echo "booting the guest: $rounds rounds, $timed timed requests each ..." >&2
rc=0
"$top/tests/scsivm/run-in-scsi-vm.sh" -q --raw --kernel-root "$kernel_root" \
  --cpus "$cpus" --ndisks 0 --modules nvme --timeout "$timeout" \
  --qemu-args "-drive if=none,id=nv,file=$work/nvme.img,format=raw -device nvme,serial=BENCH1,drive=nv" \
  --outdir "$work/back" --file "$work/stage/kelvarin_static" --file "$as_user" --file "$fio" \
  --env ROUNDS="$rounds" --env TIMED="$timed" \
  -- "$here/nvme_vs_fio-guest.sh" >"$work/lines" 2>"$work/err" || rc=$?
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
  # A / B: ratio of the medians (range over the rounds)
  function ratio(ta, a, tb, b,   k, list, m) {
    list = ""
    for (k = 1; k <= rounds; k++)
      if (r[tb, b, k] > 0) list = list " " r[ta, a, k] / r[tb, b, k]
    stats(v[ta, a]); m = med
    stats(v[tb, b]); rm = med > 0 ? m / med : 0
    stats(list)
    return sprintf("%5.2f (%.2f-%.2f)", rm, lo, hi)
  }
  $1 == "rate" {
    v[$2, $3] = v[$2, $3] " " $5
    r[$2, $3, $4] = $5
    rounds = $4 > rounds ? $4 : rounds
  }
  END {
    if (rounds == 0) { print "no figures came back"; exit 1 }
    print ""
    printf "  %-34s %s\n", "kelvarin on ng0n1 (NVMe)", stats(v["ng", "kelvarin"])
    printf "  %-34s %s\n", "fio io_uring_cmd on /dev/ng0n1", stats(v["ng", "fio"])
    printf "  %-34s %s\n", "kelvarin on nvme0n1 (emulated)", stats(v["emul", "kelvarin"])
    printf "  %-34s %s\n", "fio psync direct on /dev/nvme0n1", stats(v["emul", "fio"])
    print ""
    x = ratio("ng", "kelvarin", "ng", "fio"); rm1 = rm
    printf "  kelvarin NVMe / fio io_uring_cmd       %s  target %.2f%s\n", x, target, (rm1 >= target ? "" : " (below)")
    printf "  kelvarin emulated / fio psync          %s\n", ratio("emul", "kelvarin", "emul", "fio")
    printf "  kelvarin emulated / kelvarin NVMe      %s\n", ratio("emul", "kelvarin", "ng", "kelvarin")
    printf "  fio psync / fio io_uring_cmd           %s\n", ratio("emul", "fio", "ng", "fio")
    print "\n(KBytes/sec: median (min-max) over the rounds)"
  }' "$work/lines"
