#!/bin/sh
# Guest side of bench/sgio_vs_sg_dd.sh (busybox sh, root, in /job of the SCSI
# test guest, with kelvarin_static and sg_dd beside it). ROUNDS rounds; each
# round runs, in turn:
#
#   sg0      kelvarin on sg0, sg_dd on /dev/sg0                   (allow_dio 0)
#   sg0-dio  kelvarin on sg0, sg_dd dio=1 on /dev/sg0             (allow_dio 1)
#   sda      kelvarin on sda, sg_dd blk_sgio=1 on /dev/sda
#
# and each sg_dd once more beside a busy loop (sg_dd+busy), the three runs in
# an order that turns by one each round.
#
# kelvarin: one hardware-level thread of 128 + TIMED requests, the rate of its
# read 1 (the TIMED timed requests from block 128 x B on). sg_dd: the same TIMED
# requests of B blocks from the same block, where B is the transfer size that
# kelvarin's first run printed. Prints "rate TEST TOOL ROUND BYTES_PER_MS",
# and a few "info" lines.
cd /job || exit 1
rounds=${ROUNDS:-5}
timed=${TIMED:-64}
untimed=128
requests=$((untimed + timed))
tests=${TESTS:-sg0 sg0-dio sda}

# The sg driver's settings: in /proc/scsi/sg where the kernel has SCSI proc
# files, else only as the module's parameters.
sg_knobs=/proc/scsi/sg
[ -e $sg_knobs/allow_dio ] || sg_knobs=/sys/module/sg/parameters
dio_knob=$sg_knobs/allow_dio
dio_before=$(cat "$dio_knob")

echo "info kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) CPUs"
q=/sys/block/sda/queue
echo "info sda max_hw_sectors_kb=$(cat $q/max_hw_sectors_kb) max_sectors_kb=$(cat $q/max_sectors_kb)" \
  "max_segments=$(cat $q/max_segments) dma_alignment=$(cat $q/dma_alignment)" \
  "size=$(($(cat /sys/block/sda/size) / 2048)) MiB"
echo "info sg def_reserved_size=$(cat $sg_knobs/def_reserved_size) allow_dio=$dio_before ($sg_knobs)"

hive() {  # DRIVE
  cat <<EOF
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
EOF
}

blocks=''
# kelvarin TEST ROUND DRIVE: prints its read 1 rate; sets $blocks on the first run.
kelvarin() {
  dir=/tmp/kel.$$
  rm -rf "$dir"
  mkdir -p "$dir"
  hive "$3" > "$dir/settings.reg"
  (cd "$dir" && KELVARIN_REGISTRY=settings.reg timeout -s KILL 300 /job/kelvarin_static \
    > out 2> err < /dev/null)
  if [ -z "$blocks" ]; then
    kb=$(awk -F': ' '/Single transfer size \(in KBytes\)/ { print $2; exit }' "$dir/out")
    blocks=$(awk -v kb="$kb" 'BEGIN { if (kb > 0) printf "%d", kb * 2 }')
    if [ -z "$blocks" ]; then
      echo "info kelvarin printed no transfer size:"
      sed 's/^/info   /' "$dir/out" "$dir/err"
      exit 1
    fi
    echo "info request $blocks blocks of 512 bytes, $timed timed requests from block $((untimed * blocks))"
  fi
  rate=$(awk '/Cache hit mode/ { want = 1; next }
              want && /Surface-to-Cache \(in KBytes\/sec\):/ {
                for (i = 1; i <= NF; i++) if ($i == "KBytes/sec):") { print $(i + 1); exit } }' \
    "$dir/out")
  if [ -z "$rate" ]; then
    echo "info kelvarin on $3 printed no rate:"
    sed 's/^/info   /' "$dir/out" "$dir/err"
    rate=0
  fi
  echo "rate $1 kelvarin $2 $rate"
  rm -rf "$dir"
}

# sg_dd TEST ROUND TOOL NODE [OPTIONS]: the same blocks, the rate over sg_dd's
# own timing. TOOL sg_dd+busy runs it beside a busy loop, as kelvarin's reads
# run beside its main thread (the loaded CPU probe, then its busy-wait).
sg_dd() {
  t=$1 r=$2 tool=$3 node=$4
  shift 4
  busy=''
  if [ "$tool" = sg_dd+busy ]; then
    sh -c 'while :; do :; done' &
    busy=$!
  fi
  bytes=$((timed * blocks * 512))
  ./sg_dd if="$node" of=/dev/null bs=512 bpt="$blocks" skip=$((untimed * blocks)) \
    count=$((timed * blocks)) time=1 "$@" > /tmp/sg_dd.out 2>&1
  if [ -n "$busy" ]; then
    kill "$busy"
    wait "$busy" 2> /dev/null
  fi
  secs=$(awk '/time to transfer data/ { for (i = 1; i <= NF; i++) if ($i == "secs") print $(i - 1) }' \
    /tmp/sg_dd.out)
  rate=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { if (s > 0) printf "%.1f", b / (s * 1000); else print 0 }')
  [ "$rate" = 0 ] && sed 's/^/info sg_dd: /' /tmp/sg_dd.out
  echo "rate $t $tool $r $rate"
}

# trio TEST ROUND DRIVE SG_DD_OPTIONS...: kelvarin, sg_dd and sg_dd beside a
# busy loop, the order turning by one each round (the first run of all is
# kelvarin's: it tells B).
trio() {
  t=$1 r=$2 drive=$3
  shift 3
  order="kelvarin sg_dd sg_dd+busy"
  [ -n "$blocks" ] && [ $((r % 3)) -eq 2 ] && order="sg_dd sg_dd+busy kelvarin"
  [ -n "$blocks" ] && [ $((r % 3)) -eq 0 ] && order="sg_dd+busy kelvarin sg_dd"
  for tool in $order; do
    case $tool in
      kelvarin) kelvarin "$t" "$r" "$drive" ;;
      *) sg_dd "$t" "$r" "$tool" "/dev/$drive" "$@" ;;
    esac
  done
}

i=1
while [ $i -le "$rounds" ]; do
  for t in $tests; do
    case $t in
      sg0) echo 0 > "$dio_knob"; trio "$t" $i sg0 ;;
      sg0-dio) echo 1 > "$dio_knob"; trio "$t" $i sg0 dio=1 ;;
      sda) trio "$t" $i sda blk_sgio=1 ;;
      *) echo "info unknown test $t"; exit 2 ;;
    esac
  done
  i=$((i + 1))
done
echo "$dio_before" > "$dio_knob"
exit 0
