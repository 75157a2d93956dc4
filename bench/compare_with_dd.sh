#!/usr/bin/env bash
# compare_with_dd.sh [DIR] [MB]: how much longer a whole bounded run of the
# tool takes than dd doing the same I/O: MB MiB written in 4 MiB direct
# transfers, the page cache dropped, the file read back in 4 MiB direct
# transfers. Both work on the same file, alternating, ROUNDS times (default
# 3): first in a scratch folder under DIR (default: this project's build
# folder, on the project's disk), then on a tmpfs. Each prints the ratio
# tool/dd of the summed times and the median of the rounds' ratios (less
# moved by one disturbed round). Then the peak memory of a 64 MB and a
# 4096 MB run in DIR.
#
# Needs root: it drops the page cache and mounts the tmpfs. Needs MB MiB free
# in DIR and in memory, 4096 MiB free in DIR, and the release build
# (build/release/fill_verify, or the binary named by FILL_VERIFY). dd reads
# its data from DD_SOURCE (default /dev/zero). MB: a multiple of 4, default
# 2048.
set -eu
shopt -s inherit_errexit

project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"

dir=${1:-$project/build}
megabytes=${2:-2048}
rounds=${ROUNDS:-3}
tool=${FILL_VERIFY:-$project/build/release/fill_verify}
dd_source=${DD_SOURCE:-/dev/zero}

if [ "$(id -u)" != 0 ]; then
	echo "compare_with_dd.sh needs root: it drops the page cache and mounts a tmpfs" >&2
	exit 1
fi
if [ ! -x "$tool" ]; then
	echo "no tool at $tool: build the release preset first, or set FILL_VERIFY" >&2
	exit 1
fi
case $megabytes in
'' | *[!0-9]*) megabytes=-1 ;;
esac
if [ "$megabytes" -le 0 ] || [ $((megabytes % 4)) != 0 ]; then
	echo "MB must be a positive multiple of 4 (whole 4 MiB transfers for dd)" >&2
	exit 1
fi
install_missing time
mkdir -p "$dir"

# Room for the runs: in DIR the larger of MB and the 4096 MB memory run,
# in memory MB for the tmpfs and some to spare.
free_kib=$(df -k --output=avail "$dir" | tail -1)
need_mib=$((megabytes > 4096 ? megabytes : 4096))
if [ "$free_kib" -lt $(((need_mib + 64) * 1024)) ]; then
	echo "$dir has $((free_kib / 1024)) MiB free; the runs need $need_mib MiB" >&2
	exit 1
fi
available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [ "$available_kib" -lt $(((megabytes + 512) * 1024)) ]; then
	echo "$((available_kib / 1024)) MiB of memory available: too little for a $megabytes MiB tmpfs" >&2
	exit 1
fi

scratch=$(mktemp -d "$dir/fill_verify_bench.XXXXXX")
ram=$(mktemp -d /tmp/fill_verify_bench_tmpfs.XXXXXX)
mounted=no
cleanup()
{
	rm -rf "$scratch"
	[ "$mounted" = no ] || umount "$ram"
	rmdir "$ram"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

drop_caches()
{
	echo 3 >/proc/sys/vm/drop_caches
}

now()
{
	date +%s.%N
}

# Seconds from $1 to $2.
elapsed()
{
	awk -v from="$1" -v to="$2" 'BEGIN { printf "%.3f", to - from }'
}

# Every timed run starts from no file and an empty page cache. A tmpfs here
# sometimes gives a deleted file's space back only some 100 ms after the
# unlink, so wait (up to 10 s) until the run's MB fit again.
fresh_start()
{
	local tries=0
	rm -f "$1"
	sync
	drop_caches
	while [ "$(df -k --output=avail "$(dirname "$1")" | tail -1)" -lt $((megabytes * 1024)) ] &&
		[ $((tries += 1)) -le 100 ]; do
		sleep 0.1
	done
}

# time_tool FILE: seconds of one whole bounded run; fails unless it passed.
time_tool()
{
	local start end output status=0
	start=$(now)
	output=$("$tool" "$1" "$megabytes") || status=$?
	end=$(now)
	if [ "$status" != 0 ]; then
		echo "the tool's run on $1 did not pass: $output" >&2
		return 1
	fi
	elapsed "$start" "$end"
}

# time_dd FILE: seconds of dd's write, the cache drop and dd's read.
time_dd()
{
	local start end
	start=$(now)
	dd if="$dd_source" of="$1" bs=4M oflag=direct count=$((megabytes / 4)) status=none
	drop_caches
	dd if="$1" of=/dev/null bs=4M iflag=direct count=$((megabytes / 4)) status=none
	end=$(now)
	elapsed "$start" "$end"
}

# compare NAME FILE: ROUNDS rounds of one tool run and one dd run, the order
# swapped every round so that a drift in the machine's load hits both. First
# one untimed write of the whole file: the first use of a fresh tmpfs's
# memory is slower, and would count against whichever ran first.
compare()
{
	local name=$1 file=$2 round tool_seconds dd_seconds tool_sum=0 dd_sum=0 ratios=()
	fresh_start "$file"
	dd if="$dd_source" of="$file" bs=4M oflag=direct count=$((megabytes / 4)) status=none
	for round in $(seq "$rounds"); do
		if [ $((round % 2)) = 1 ]; then
			fresh_start "$file"
			tool_seconds=$(time_tool "$file")
			fresh_start "$file"
			dd_seconds=$(time_dd "$file")
		else
			fresh_start "$file"
			dd_seconds=$(time_dd "$file")
			fresh_start "$file"
			tool_seconds=$(time_tool "$file")
		fi
		echo "$name round $round: tool ${tool_seconds} s, dd ${dd_seconds} s"
		tool_sum=$(awk -v a="$tool_sum" -v b="$tool_seconds" 'BEGIN { print a + b }')
		dd_sum=$(awk -v a="$dd_sum" -v b="$dd_seconds" 'BEGIN { print a + b }')
		ratios+=("$(awk -v t="$tool_seconds" -v d="$dd_seconds" 'BEGIN { printf "%.3f", t / d }')")
	done
	rm -f "$file"
	local median
	median=$(printf '%s\n' "${ratios[@]}" | sort -n |
		awk '{ r[NR] = $1 } END { print NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
	awk -v name="$name" -v t="$tool_sum" -v d="$dd_sum" -v mb="$megabytes" -v r="$rounds" \
	    -v m="$median" \
	    'BEGIN { printf "%s: %d MB, %d rounds: tool %.2f s, dd %.2f s, tool/dd %.3f (median of rounds %.3f)\n",
		     name, mb, r, t, d, t / d, m }'
}

# peak_memory MB: the tool's maximum resident set size in a run of MB MiB.
peak_memory()
{
	local file=$scratch/peak.bin log=$scratch/time.log output kilobytes status=0
	rm -f "$file"
	output=$(/usr/bin/time -v -o "$log" "$tool" "$file" "$1") || status=$?
	rm -f "$file"
	if [ "$status" != 0 ]; then
		echo "the tool's $1 MB run did not pass: $output" >&2
		return 1
	fi
	kilobytes=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
	awk -v mb="$1" -v kb="$kilobytes" \
	    'BEGIN { printf "peak memory, %d MB run: %d KiB (%.1f MiB)\n", mb, kb, kb / 1024 }'
}

echo "tool: $tool; dd reads $dd_source"
compare "disk ($dir)" "$scratch/compare.bin"

mount -t tmpfs -o size=$((megabytes + 16))m fill_verify_bench "$ram"
mounted=yes
compare "tmpfs" "$ram/compare.bin"

peak_memory 64
peak_memory 4096
