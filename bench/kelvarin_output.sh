# What the benchmark scripts share about kelvarin: its settings hive, the
# figures they take from its standard output and the end of a guest bench's
# boot. Sourced, not run.

# Writes the main key of a settings hive for a run on DRIVE, without defect
# lists, debug output or the cache-to-host pass; the scan step is $step_kb.
#   write_settings file threads softwareIo requests drive
write_settings() {
  local file=$1 threads=$2 software=$3 requests=$4 drive=$5
  cat >"$file" <<EOF_HIVE
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]
"NumberOfThreads"=dword:$(printf %08x $((threads & 0xFFFFFFFF)))
"ShowDefectList"=dword:00000000
"DebugOutput"=dword:00000000
"SameSectorIo"=dword:00000000
"DriveToTest"="$drive"
"ShowCacheSpeed"=dword:00000000
"NumberOfIoRequests"=dword:$(printf %08x "$requests")
"SoftwareIo"=dword:$(printf %08x "$software")
"SingleStepInKBytes"=dword:$(printf %08x "$step_kb")
EOF_HIVE
}

# Sum over the threads of the first Surface-to-Cache rate after each "Cache
# hit mode" heading (read 1, or pass 1), in bytes per millisecond.
first_pass_total() {
  awk '/Cache hit mode/ { want = 1; next }
       want && /Surface-to-Cache \(in KBytes\/sec\):/ {
         for (i = 1; i <= NF; i++) if ($i == "KBytes/sec):") { sum += $(i + 1); n++ }
         want = 0 }
       END { if (n == 0) exit 1; printf "%.1f\n", sum }'
}

# The scan's bytes over the sum of its step times, in bytes per millisecond.
scan_rate() {
  awk -v step=$((step_kb * 1024)) '
       /^            [0-9]+ \(in KBytes\/sec\): [0-9]+$/ {
         rate = $NF + 0; if (rate > 0) { ms += step / rate; n++ } }
       END { if (n == 0 || ms == 0) exit 1; printf "%.1f\n", n * step / ms }'
}

# The request size in bytes that a run printed as its single transfer size;
# ends the script when there is none.
#   transfer_bytes "$output"
transfer_bytes() {
  local kb
  kb=$(awk -F': ' '/Single transfer size \(in KBytes\)/ { print $2; exit }' <<<"$1")
  [[ -n $kb ]] || { echo "kelvarin printed no transfer size:" >&2; echo "$1" >&2; exit 1; }
  awk -v kb="$kb" 'BEGIN { printf "%d", kb * 1024 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# After a guest bench's boot (its lines in WORK/lines, its errors in
# WORK/err): keeps both in $KEEP_DIR when set, ends the bench with what the
# guest said when it failed, and prints the guest's "info" lines.
#   guest_results WORK RC
guest_results() {
  local work=$1 rc=$2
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
}
