#!/bin/sh
# Guest side of bench/failing_scan.sh (busybox sh, root, in /job of the SCSI
# test guest, with kelvarin_static beside it and scsi_debug as /dev/sda whose
# blocks from medium_error_start answer MEDIUM ERROR). ROUNDS rounds; each
# round times, in an order that turns by one each round:
#
#   reports  kelvarin without a scan (NumberOfThreads 0): the fixed part of a run
#   healthy  the scan alone (NumberOfThreads -1), medium_error_count 0
#   failing  the same with medium_error_count BAD_BLOCKS
#
# Prints "time MODE ROUND MILLISECONDS" and a few "info" lines.
cd /job || exit 1
rounds=${ROUNDS:-3}
bad=${BAD_BLOCKS:-16}
step_kb=${STEP_KB:-1024}
count_knob=/sys/module/scsi_debug/parameters/medium_error_count

i=0
while [ ! -e /dev/sda ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
echo "info kernel $(uname -r), sda $(($(cat /sys/block/sda/size) / 2048)) MiB," \
  "bad blocks from $(cat /sys/module/scsi_debug/parameters/medium_error_start)"

hive() {  # THREADS
  cat <<HIVE
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]
"NumberOfThreads"=dword:$1
"ShowDefectList"=dword:00000000
"DebugOutput"=dword:00000000
"SameSectorIo"=dword:00000000
"DriveToTest"="sda"
"ShowCacheSpeed"=dword:00000000
"NumberOfIoRequests"=dword:00000200
"SoftwareIo"=dword:00000000
"SingleStepInKBytes"=dword:$(printf %08x "$step_kb")
HIVE
}
hive 00000000 >reports.reg
hive ffffffff >scan.reg

centis() { awk '{ printf "%d\n", $1 * 100 }' /proc/uptime; }

run() {  # MODE ROUND
  case $1 in
    reports) reg=reports.reg; echo 0 >$count_knob ;;
    healthy) reg=scan.reg; echo 0 >$count_knob ;;
    failing) reg=scan.reg; echo "$bad" >$count_knob ;;
  esac
  dir=/job/run-$1-$2
  mkdir -p "$dir"
  t0=$(centis)
  (cd "$dir" && KELVARIN_REGISTRY=/job/$reg /job/kelvarin_static >out 2>err)
  rc=$?
  t1=$(centis)
  echo "time $1 $2 $(((t1 - t0) * 10)) rc=$rc"
  [ "$1" = failing ] && echo "info round $2: $(cat "$dir/err" | head -1)"
  rm -rf "$dir"
}

r=1
while [ $r -le $rounds ]; do
  case $((r % 3)) in
    1) order="reports healthy failing" ;;
    2) order="healthy failing reports" ;;
    0) order="failing reports healthy" ;;
  esac
  for mode in $order; do run "$mode" "$r"; done
  r=$((r + 1))
done
