#!/bin/sh
# Guest side of bench/nvme_vs_fio.sh (busybox sh, root, in /job of the test
# guest with a QEMU NVMe namespace, kelvarin_static, as_user and fio beside
# it). ROUNDS rounds; each round runs, in an order that turns by one:
#
#   ng    kelvarin on ng0n1 (NVMe Reads through the generic device) and fio
#         --ioengine=io_uring_cmd --cmd_type=nvme on /dev/ng0n1
#   emul  kelvarin on nvme0n1 as an ordinary user (the emulated disk: O_DIRECT
#         preads of the block device) and fio --ioengine=psync --direct=1 on
#         /dev/nvme0n1
#
# kelvarin: one hardware-level thread of 128 + TIMED requests, the rate of its
# read 1 (the TIMED timed requests from block 128 x B on). fio: the same TIMED
# requests of B blocks from the same block, one at a time, where B is the
# request size that kelvarin's first run of that kind printed. Prints
# "rate TEST TOOL ROUND BYTES_PER_MS" and a few "info" lines.
cd /job || exit 1
rounds=${ROUNDS:-5}
timed=${TIMED:-64}
untimed=128
requests=$((untimed + timed))
nobody=65534

for i in $(seq 100); do [ -e /dev/ng0n1 ] && break; sleep 0.1; done
chmod 0644 /dev/nvme0n1
echo "info kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) CPUs"
q=/sys/block/nvme0n1/queue
echo "info nvme0n1 max_hw_sectors_kb=$(cat $q/max_hw_sectors_kb) max_sectors_kb=$(cat $q/max_sectors_kb)" \
  "max_segments=$(cat $q/max_segments) size=$(($(cat /sys/block/nvme0n1/size) / 2048)) MiB"

hive() {  # DRIVE
  cat <<EOF_HIVE
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]
"NumberOfThreads"=dword:00000001
"ShowDefectList"=dword:00000000
"DebugOutput"=dword:00000000
"SameSectorIo"=dword:00000000
"DriveToTest"="$1"
"ShowCacheSpeed"=dword:00000000
"NumberOfIoRequests"=dword:$(printf %08x "$requests")
"SoftwareIo"=dword:00000000
"SingleStepInKBytes"=dword:00010000
EOF_HIVE
}

# kelvarin TEST ROUND DRIVE [as_user ...]: prints its read 1 rate; sets the
# test's request size on its first run.
kelvarin() {
  t=$1 r=$2 drive=$3
  shift 3
  dir=/tmp/kel.$t
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 0777 "$dir"
  hive "$drive" > "$dir/settings.reg"
  (cd "$dir" && KELVARIN_REGISTRY=settings.reg timeout -s KILL 300 "$@" /job/kelvarin_static \
    > out 2> err < /dev/null)
  eval "b=\${blocks_$t:-}"
  if [ -z "$b" ]; then
    kb=$(awk -F': ' '/Single transfer size \(in KBytes\)/ { print $2; exit }' "$dir/out")
    b=$(awk -v kb="$kb" 'BEGIN { if (kb > 0) printf "%d", kb * 2 }')
    if [ -z "$b" ]; then
      echo "info kelvarin on $drive printed no transfer size:"
      sed 's/^/info   /' "$dir/out" "$dir/err"
      exit 1
    fi
    eval "blocks_$t=$b"
    echo "info $t: request $b blocks of 512 bytes, $timed timed requests from block $((untimed * b))"
    sed 's/^/info   stderr: /' "$dir/err"
  fi
  rate=$(awk '/Cache hit mode/ { want = 1; next }
              want && /Surface-to-Cache \(in KBytes\/sec\):/ {
                for (i = 1; i <= NF; i++) if ($i == "KBytes/sec):") { print $(i + 1); exit } }' \
    "$dir/out")
  if [ -z "$rate" ]; then
    echo "info kelvarin on $drive printed no rate:"
    sed 's/^/info   /' "$dir/out" "$dir/err"
    rate=0
  fi
  echo "rate $t kelvarin $r $rate"
}

# fio TEST ROUND TOOL OPTIONS...: the same requests, one at a time; the rate
# from fio's own bandwidth figure.
fio() {
  t=$1 r=$2 tool=$3
  shift 3
  eval "b=\${blocks_$t}"
  bs=$((b * 512))
  ./fio --name=bench --rw=read --iodepth=1 --bs="$bs" --offset=$((untimed * bs)) \
    --size=$((timed * bs)) --output-format=json "$@" > /tmp/fio.json 2> /tmp/fio.err
  rate=$(awk -F: '/"bw_bytes"/ { gsub(/[ ,]/, "", $2); printf "%.1f", $2 / 1000; exit }' /tmp/fio.json)
  if [ -z "$rate" ] || [ "$rate" = 0.0 ]; then
    sed 's/^/info fio: /' /tmp/fio.err /tmp/fio.json | head -20
    rate=0
  fi
  echo "rate $t $tool $r $rate"
}

run() {  # TEST ROUND TOOL
  case $1.$3 in
    ng.kelvarin) kelvarin ng "$2" ng0n1 ;;
    ng.fio) fio ng "$2" fio --filename=/dev/ng0n1 --ioengine=io_uring_cmd --cmd_type=nvme ;;
    emul.kelvarin) kelvarin emul "$2" nvme0n1 /job/as_user "$nobody" "$nobody" - ;;
    emul.fio) fio emul "$2" fio --filename=/dev/nvme0n1 --ioengine=psync --direct=1 ;;
  esac
}

i=1
while [ $i -le "$rounds" ]; do
  order="ng.kelvarin ng.fio emul.kelvarin emul.fio"
  [ $i -gt 1 ] && [ $((i % 2)) -eq 0 ] && order="ng.fio ng.kelvarin emul.fio emul.kelvarin"
  for step in $order; do run "${step%.*}" $i "${step#*.}"; done
  i=$((i + 1))
done
exit 0
