#!/usr/bin/env bash
# kelvarin's transfer rates against fio's on the same image file, measured in
# the same run, with the same work on both sides:
#
# With several threads (jobs) both sides add up the rate each thread (job)
# measured over its own interval.
#
#   hardware  Surface-to-Cache of read 1 (ascending from block 0) through the
#             emulated disk, against fio's sequential direct read with the same
#             request size and the same number of requests, 1 and 4 jobs
#   software  Surface-to-Cache of pass 1 (buffered, ascending from offset 0),
#             against fio's sequential buffered read, 1 and 4 jobs, the image
#             already in the page cache for both
#   scan      the whole linear scan (its bytes over the sum of its step times),
#             against fio's sequential direct read of the image with bs = step
#
# Each figure is the median of ROUNDS alternating runs. The ratio is
# kelvarin / fio; 1.00 means the same rate.
#
# With BASELINE naming a second kelvarin (a build with KELVARIN_TIME_REQUESTS
# OFF, see bench/timing_cost.sh), every round also runs that one, and a
# second table gives kelvarin / baseline: what timing every request costs.
#
#   bench/io_vs_fio.sh [path to kelvarin]
#
# Environment: IMAGE_MIB (2048), HW_REQUESTS (1536), SW_REQUESTS (768: the software
# passes read from both ends of the image and must not meet),
# STEP_KB (1024), ROUNDS (5), TESTS ("hw1 hw4 sw1 sw4 scan"), BENCH_DIR (a new temporary directory, removed
# afterwards unless given), STDERR (null: kelvarin's standard error goes to
# /dev/null; terminal: to a pseudo-terminal, so that kelvarin shows its
# progress while it is measured).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/kelvarin_output.sh"
kelvarin=${1:-${KELVARIN:-$here/../build/benchmark/kelvarin}}
kelvarin=$(realpath "$kelvarin")
baseline=${BASELINE:+$(realpath "$BASELINE")}
image_mib=${IMAGE_MIB:-2048}
hw_requests=${HW_REQUESTS:-1536}
sw_requests=${SW_REQUESTS:-768}
step_kb=${STEP_KB:-1024}
rounds=${ROUNDS:-5}
tests=" ${TESTS:-hw1 hw4 sw1 sw4 scan} "

command -v fio >/dev/null || { echo "fio is not installed" >&2; exit 1; }
[[ -x $kelvarin ]] || { echo "no kelvarin at $kelvarin" >&2; exit 1; }
[[ -z $baseline || -x $baseline ]] || { echo "no baseline kelvarin at $BASELINE" >&2; exit 1; }

if [[ -n ${BENCH_DIR:-} ]]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
image=$work/disk.img

if [[ ! -f $image || $(stat -c %s "$image") -ne $((image_mib * 1048576)) ]]; then
  echo "writing a ${image_mib} MiB image of random data ..." >&2
  dd if=/dev/urandom of="$image" bs=1M count="$image_mib" status=none
  sync "$image"
fi

# One kelvarin run in a fresh directory; prints its standard output. The
# program is $program when set (the baseline), else $kelvarin.
#   run_kelvarin threads softwareIo requests
run_kelvarin() {
  local threads=$1 software=$2 requests=$3
  local kelvarin=${program:-$kelvarin}
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  ln -s "$image" "$dir/disk.img"
  write_settings "$dir/settings.reg" "$threads" "$software" "$requests" ./disk.img
  if [[ ${STDERR:-null} == terminal ]]; then
    # script(1) gives the program a pseudo-terminal; its standard output goes
    # to a file, the terminal's text (the progress) is thrown away.
    (cd "$dir" && KELVARIN_REGISTRY=settings.reg script -q -e -c "'$kelvarin' > stdout.txt" \
      /dev/null > /dev/null < /dev/null) || true
    cat "$dir/stdout.txt"
  else
    (cd "$dir" && KELVARIN_REGISTRY=settings.reg "$kelvarin" 2>/dev/null) || true
  fi
  rm -rf "$dir"
}

# The page cache is left as it is (fio would drop the file's pages first), so
# the buffered reads of both find the image cached.
# Sum over fio's jobs of each job's read bandwidth (its bytes over its own
# run time, as kelvarin's threads measure theirs), in bytes per millisecond.
#   run_fio direct bs size jobs
run_fio() {
  local direct=$1 bs=$2 size=$3 jobs=$4
  fio --name=seq --filename="$image" --readonly --rw=read --ioengine=psync \
    --direct="$direct" --bs="$bs" --size="$size" --numjobs="$jobs" --invalidate=0 \
    --output-format=terse --terse-version=3 2>/dev/null |
    awk -F';' '{ sum += $7 } END { printf "%.1f\n", sum * 1.024 }'  # KiB/s -> bytes/ms
}

# The request size of the emulated disk, as kelvarin prints it.
probe=$(run_kelvarin 1 0 130)
transfer=$(transfer_bytes "$probe")
echo "image ${image_mib} MiB, request ${transfer} bytes, hardware ${hw_requests} and software" \
  "${sw_requests} requests per pass, scan step ${step_kb} KBytes, ${rounds} rounds"

declare -A kel fio base
measure() {  # name kelvarin-command fio-command
  local name=$1 i
  local -a k=() f=() b=()
  for ((i = 0; i < rounds; i++)); do
    k+=("$(eval "$2")")
    if [[ -n $baseline ]]; then
      b+=("$(program=$baseline; eval "$2")")
    fi
    f+=("$(eval "$3")")
  done
  kel[$name]=$(printf '%s\n' "${k[@]}" | median)
  fio[$name]=$(printf '%s\n' "${f[@]}" | median)
  echo "$name: kelvarin ${k[*]}, fio ${f[*]}${baseline:+, baseline ${b[*]}}" >&2
  [[ -z $baseline ]] || base[$name]=$(printf '%s\n' "${b[@]}" | median)
}

for jobs in 1 4; do
  [[ $tests == *" hw$jobs "* ]] || continue
  measure "hardware, $jobs thread(s)" \
    "run_kelvarin $jobs 0 $hw_requests | first_pass_total" \
    "run_fio 1 $transfer $((hw_requests * transfer)) $jobs"
done

cat "$image" >/dev/null  # the software level reads through the page cache
for jobs in 1 4; do
  [[ $tests == *" sw$jobs "* ]] || continue
  measure "software, $jobs thread(s)" \
    "run_kelvarin $jobs 1 $sw_requests | first_pass_total" \
    "run_fio 0 $transfer $((sw_requests * transfer)) $jobs"
done

steps=$((image_mib * 1024 / step_kb))
[[ $tests == *" scan "* ]] &&
measure "scan" \
  "run_kelvarin -1 0 $hw_requests | scan_rate" \
  "run_fio 1 $((step_kb * 1024)) $((steps * step_kb * 1024)) 1"

printf '\n%-22s %16s %16s %7s %7s\n' "test" "kelvarin KB/s" "fio KB/s" "ratio" "target"
for name in "hardware, 1 thread(s)" "hardware, 4 thread(s)" "software, 1 thread(s)" \
  "software, 4 thread(s)" "scan"; do
  [[ -n ${kel[$name]:-} ]] || continue
  case $name in
    hardware*) target=0.97 ;;
    software*) target=0.95 ;;
    scan) target=0.98 ;;
  esac
  awk -v n="$name" -v k="${kel[$name]}" -v f="${fio[$name]}" -v t="$target" 'BEGIN {
    r = f > 0 ? k / f : 0
    printf "%-22s %16.1f %16.1f %7.3f %7.2f %s\n", n, k, f, r, t, (r >= t ? "" : "(below)") }'
done

[[ -n $baseline ]] || exit 0
printf '\n%-22s %16s %16s %7s %7s\n' "test" "timed KB/s" "untimed KB/s" "ratio" "target"
for name in "hardware, 1 thread(s)" "hardware, 4 thread(s)" "software, 1 thread(s)" \
  "software, 4 thread(s)" "scan"; do
  [[ -n ${base[$name]:-} ]] || continue
  awk -v n="$name" -v k="${kel[$name]}" -v b="${base[$name]}" 'BEGIN {
    r = b > 0 ? k / b : 0
    printf "%-22s %16.1f %16.1f %7.3f %7.2f %s\n", n, k, b, r, 0.99, (r >= 0.99 ? "" : "(below)") }'
done
