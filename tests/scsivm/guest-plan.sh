#!/bin/sh
# Guest side of the SCSI guest tests (busybox sh, run as root in /job of the
# throw-away VM). It works through plan.txt, one step a line, in order:
#
#   wait NODE              wait up to 20 s for /dev/NODE (devices the runner does
#                          not wait for: CD-ROMs, disks given through --qemu-args)
#   devices                ref/devices: "sgN H:C:T:L type block" for every sg node;
#                          ref/hosts: the SCSI host adapters
#   ref_disk NODE          sg3_utils references of a disk -> ref/NODE/: standard
#                          INQUIRY, READ CAPACITY(10), MODE SENSE(6) of every page
#                          kelvarin asks for, queue limits and address from sysfs
#   ref_cmd NAME NODE BYTES CDB
#                          one command through sg_raw -v, reading up to BYTES
#                          bytes -> ref/NAME.out, ref/NAME.rc
#   ref_sysfs NODE         what sysfs says of block device NODE's identity ->
#                          ref/NODE/: model, firmware_rev, serial, vendor, rev of
#                          the device behind it, nsid, and where it lives
#   run CASE [SECONDS]     kelvarin with hives/CASE.reg in out/CASE/ ->
#                          stdout, stderr, rc, and whatever it writes there
#   run_record CASE [SECONDS]
#                          the same, with its run record in out/CASE/run.json
#   run_metrics CASE [SECONDS]
#                          the same, with the metrics file in out/CASE/metrics.prom too
#   trace CASE [SECONDS]   run CASE under strace (its ioctls, in full) -> out/CASE/trace
#   sg_dio 0|1             set the sg driver's allow_dio; ref/allow_dio gets a line with
#                          the value it reads back
#   access NODE MODE GID   chmod MODE and chgrp GID /dev/NODE
#   run_as UID GID GROUPS CASE [SECONDS]
#                          run CASE without root (as_user: user UID, group GID,
#                          supplementary GROUPS such as 6 for "disk", or -)
#   drop_caches            write back and drop the page cache
#   queue NODE NAME VALUE  write VALUE to /sys/block/NODE/queue/NAME; ref/NODE.NAME
#                          gets what it reads back
#   ref_nvme CTRL NS       nvme-cli's id-ctrl of /dev/CTRL and id-ns of /dev/NS as JSON ->
#                          ref/CTRL.id-ctrl.json, ref/NS.id-ns.json (and .rc)
#   unlink NODE            remove /dev/NODE
#   fio NAME CASE ARGS...  fio (from the host, with its libraries) with ARGS and
#                          --bs of the request size that CASE printed ->
#                          ref/NAME.json (--output-format=json+), ref/NAME.rc
#   fio_busy NAME CASE ARGS...
#                          the same, beside a busy loop (as kelvarin's reads run
#                          beside its busy main thread)
#   smartctl NAME NODE     smartctl -j -a of /dev/NODE (from the host, with its
#                          libraries) -> ref/NAME.json, ref/NAME.rc
#
# Every file created under /job comes back to the host, which does the checking.
cd /job || exit 125
mkdir -p ref out

wait_node() {
  i=0
  while [ ! -e "/dev/$1" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "/dev/$1" ] || echo "guest: /dev/$1 did not appear"
}

devices() {
  for d in /sys/class/scsi_generic/sg*; do
    [ -e "$d" ] || continue
    hctl=$(basename "$(readlink -f "$d/device")")
    echo "${d##*/} $hctl $(cat "$d/device/type") $(ls "$d/device/block" 2>/dev/null)"
  done > ref/devices
  ls /sys/class/scsi_host > ref/hosts
}

# sysfs directory of the SCSI device and queue directory behind NODE (sgN or sdX)
scsi_dir() {
  case $1 in
    sg*) readlink -f "/sys/class/scsi_generic/$1/device" ;;
    *) readlink -f "/sys/block/$1/device" ;;
  esac
}

ref_disk() {
  node=$1 dev=/dev/$1 r=ref/$1
  mkdir -p "$r"
  ./sg_inq -r "$dev" > "$r/inquiry.bin"; echo $? > "$r/inquiry.rc"
  ./sg_readcap -r "$dev" > "$r/readcap.bin"; echo $? > "$r/readcap.rc"
  for p in 01 02 03 04 05 07 08 09 0a 0b 0c; do
    ./sg_modes -6 -r -p "0x$p" "$dev" > "$r/mode_$p.bin" 2> "$r/mode_$p.err"
    echo $? > "$r/mode_$p.rc"
  done
  sd=$(scsi_dir "$node")
  basename "$sd" > "$r/hctl"
  blk=$(ls "$sd/block" 2>/dev/null)
  {
    echo "queue_depth=$(cat "$sd/queue_depth" 2>/dev/null)"
    echo "block=$blk"
    if [ -n "$blk" ]; then
      for f in max_hw_sectors_kb max_sectors_kb max_segments max_segment_size dma_alignment \
               logical_block_size physical_block_size; do
        echo "$f=$(cat "/sys/block/$blk/queue/$f")"
      done
      echo "size_512=$(cat "/sys/block/$blk/size")"
    fi
  } > "$r/queue"
}

ref_cmd() {
  name=$1 node=$2 bytes=$3
  shift 3
  ./sg_raw -v -r "$bytes" "/dev/$node" "$@" > "ref/$name.out" 2>&1
  echo $? > "ref/$name.rc"
}

ref_sysfs() {
  r=ref/$1 d=/sys/block/$1
  mkdir -p "$r"
  for f in model firmware_rev serial vendor rev; do
    [ -e "$d/device/$f" ] && cat "$d/device/$f" > "$r/$f"
  done
  [ -e "$d/nsid" ] && cat "$d/nsid" > "$r/nsid"
  readlink -f "$d" > "$r/where"
  readlink -f "$d/device" > "$r/device"
}

run_case() {  # CASE SECONDS [COMMAND PREFIX...]
  c=$1 secs=${2:-150}
  shift 2
  mkdir -p "out/$c"
  chmod 0777 "out/$c"
  (
    cd "out/$c" || exit 1
    KELVARIN_REGISTRY=/job/hives/$c.reg timeout -s KILL "$secs" "$@" /job/kelvarin_static \
      > stdout 2> stderr < /dev/null
    echo $? > rc
  )
  echo "guest: $c exit $(cat "out/$c/rc")"
}

trace_case() {
  run_case "$1" "${2:-150}" /job/strace -f -qq -v -e trace=ioctl -o trace
}

# In /proc/scsi/sg where the kernel has SCSI proc files, else only as the
# module's parameter.
sg_dio() {
  for f in /proc/scsi/sg/allow_dio /sys/module/sg/parameters/allow_dio; do
    [ -e "$f" ] || continue
    echo "$1" > "$f"
    cat "$f" >> ref/allow_dio
    return
  done
  echo "guest: no allow_dio setting" | tee -a ref/allow_dio
}

run_as() {
  run_case "$4" "${5:-150}" /job/as_user "$1" "$2" "$3"
}

access() {
  chgrp "$3" "/dev/$1" && chmod "$2" "/dev/$1"
}

fio_ref() {
  name=$1 c=$2
  shift 2
  kb=$(sed -n 's/^ *Single transfer size (in KBytes): \([0-9.]*\).*/\1/p' "out/$c/stdout" | head -n 1)
  bs=$(echo "$kb" | awk '{ printf "%d", $1 * 1024 }')
  ./fio --output-format=json+ --output="ref/$name.json" --bs="$bs" "$@" > "ref/$name.out" 2>&1
  echo $? > "ref/$name.rc"
  echo "guest: fio $name bs $bs exit $(cat "ref/$name.rc")"
}

ref_nvme() {
  ./nvme id-ctrl "/dev/$1" -o json > "ref/$1.id-ctrl.json" 2>&1; echo $? > "ref/$1.id-ctrl.rc"
  ./nvme id-ns "/dev/$2" -o json > "ref/$2.id-ns.json" 2>&1; echo $? > "ref/$2.id-ns.rc"
}

while read -r step args; do
  case $step in
    ''|'#'*) ;;
    wait) wait_node $args ;;
    devices) devices ;;
    ref_disk) ref_disk $args ;;
    ref_cmd) ref_cmd $args ;;
    ref_sysfs) ref_sysfs $args ;;
    run) set -- $args; run_case "$1" "${2:-150}" ;;
    run_record) set -- $args; run_case "$1" "${2:-150}" env KELVARIN_JSON=run.json ;;
    run_metrics) set -- $args
      run_case "$1" "${2:-150}" env KELVARIN_JSON=run.json KELVARIN_METRICS=metrics.prom ;;
    run_as) run_as $args ;;
    trace) trace_case $args ;;
    sg_dio) sg_dio $args ;;
    access) access $args ;;
    drop_caches) sync; echo 3 > /proc/sys/vm/drop_caches ;;
    queue) set -- $args; echo "$3" > "/sys/block/$1/queue/$2"; cat "/sys/block/$1/queue/$2" > "ref/$1.$2" ;;
    fio) fio_ref $args ;;
    fio_busy)
      sh -c 'while :; do :; done' &
      busy=$!
      fio_ref $args
      kill "$busy"
      wait "$busy" 2> /dev/null
      ;;
    ref_nvme) ref_nvme $args ;;
    unlink) rm -f "/dev/$args" ;;
    smartctl) set -- $args; ./smartctl -j -a "/dev/$2" > "ref/$1.json" 2> "ref/$1.err"
      echo $? > "ref/$1.rc" ;;
    *) echo "guest: unknown plan step '$step'"; exit 2 ;;
  esac
done < plan.txt
exit 0
