#!/usr/bin/env bash
# probe_speed.sh BUILD_DIR: how long fill_verify_probe takes to its verdict,
# and how many blocks it writes and reads, on fakes that claim 64 GiB and
# keep 64 MiB (a loop device with direct I/O over a file of the FUSE fault
# file system, tests/fuse/fault_fs.cpp, that wraps at 64 MiB), without a
# drive cache and behind a 256 MiB one, and on a genuine 2 GiB loop device
# (a file in a scratch folder under BUILD_DIR). With FULL=1 it also times
# fill_verify filling and reading back the uncached fake, the test that
# reaches the same verdict without the probe (64 GiB written and read).
#
# Needs root (loop devices, FUSE), and 2 GiB free under BUILD_DIR. Prints
# one line per case: seconds, kind, usable bytes, blocks written and read,
# bytes pushed through the cache.
set -u
build=${1:?usage: probe_speed.sh BUILD_DIR}
probe=$build/fill_verify_probe/fill_verify_probe
fault_fs=$build/tests/fault_fs
tool=$build/fill_verify
scratch=$(mktemp -d "$build/probe_speed.XXXXXX") || exit 1
daemons=()
loops=()
mounts=()
cleanup()
{
	local i
	for i in "${loops[@]}"; do losetup -d "$i"; done
	for i in "${mounts[@]}"; do fusermount3 -u "$i"; done
	for i in "${daemons[@]}"; do wait "$i"; done
	rm -rf "$scratch"
}
trap cleanup EXIT

# fake NAME OPTIONS: sets LOOP to a loop device over a 64 GiB file of a
# fault_fs mount with OPTIONS.
fake()
{
	mkdir "$scratch/$1"
	"$fault_fs" -f -o "$2" "$scratch/$1" 2>>"$scratch/fault_fs.log" &
	daemons+=($!)
	mounts+=("$scratch/$1")
	until mountpoint -q "$scratch/$1"; do sleep 0.1; done
	head -c $((64 << 20)) /dev/urandom >"$scratch/$1/drive"
	truncate -s 64G "$scratch/$1/drive"
	LOOP=$(losetup --find --show --direct-io=on "$scratch/$1/drive")
	loops+=("$LOOP")
}

# measure NAME: probes LOOP and prints the line for NAME.
measure()
{
	"$probe" "$LOOP" --json --journal "$scratch/journal" >"$scratch/report.json"
	python3 -c '
import json, sys
r = json.load(open(sys.argv[2]))
print("%-28s %6.1f s  %-10s usable %12d  written %7d  read %7d  pushed %11d" % (sys.argv[1],
      r["seconds"], r["kind"], r["usable_bytes"], r["blocks_written"], r["blocks_read"],
      r["cache_flush_bytes"]))' "$1" "$scratch/report.json"
}

fake plain wrap=$((64 << 20))
measure "64 GiB fake, no cache"
if [ "${FULL:-0}" = 1 ]; then
	start=$(date +%s.%N)
	"$tool" "$LOOP" 0 | tail -1
	echo "fill_verify on the same fake: $(echo "$(date +%s.%N) - $start" | bc) s"
fi
fake cached wrap=$((64 << 20)),cache=$((256 << 20))
measure "64 GiB fake, 256 MiB cache"
head -c $((2 << 30)) /dev/urandom >"$scratch/genuine.img"
LOOP=$(losetup --find --show --direct-io=on "$scratch/genuine.img")
loops+=("$LOOP")
measure "genuine 2 GiB loop device"
