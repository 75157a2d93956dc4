#!/usr/bin/env bash
# compare_runs.sh [DIR] [MB]: a whole bounded run of the tool against two
# yardsticks doing the same I/O on the same file: io_limit
# (bench/io_limit.cpp: the tool's own open, buffers, transfers and cache
# drop with no pattern generated and nothing compared, the device's limit for
# this work) and dd (`dd if=/dev/zero of=FILE bs=4M oflag=direct
# conv=fdatasync`, the cache drop, `dd if=FILE of=/dev/null bs=4M
# iflag=direct`: the sync, as the tool's, flushes the drive's cache once). MB MiB each, in turn,
# ROUNDS times (default 3), the order rotated every round so that a drift in
# the machine's load hits all of them: first in a scratch folder under DIR
# (default: this project's build folder, on the project's disk), then on a
# tmpfs.
#
# For each place it prints every round, then the summed times, the ratios of
# the sums tool/limit, tool/dd and dd/limit, each with the median of the
# rounds' ratios (less moved by one disturbed round), and for each program
# its user and system CPU per GiB (medians of the rounds) and its peak
# resident set size (the largest of the rounds).
#
# Needs root: it drops the page cache and mounts the tmpfs. Needs MB MiB free
# in DIR and in memory, and the release build (build/release/fill_verify and
# build/release/bench/io_limit, or the binaries named by FILL_VERIFY and
# IO_LIMIT). BEFORE may name another build of the tool (an older commit, say)
# to run as a fourth program, "before", for a before/after table from one
# run. dd reads its data from DD_SOURCE (default /dev/zero). MB: a multiple
# of 4, default 2048.
set -eu
shopt -s inherit_errexit

project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"

dir=${1:-$project/build}
megabytes=${2:-2048}
rounds=${ROUNDS:-3}
tool=${FILL_VERIFY:-$project/build/release/fill_verify}
io_limit=${IO_LIMIT:-$project/build/release/bench/io_limit}
before=${BEFORE:-}
dd_source=${DD_SOURCE:-/dev/zero}

if [ "$(id -u)" != 0 ]; then
	echo "compare_runs.sh needs root: it drops the page cache and mounts a tmpfs" >&2
	exit 1
fi
for binary in "$tool" "$io_limit" ${before:+"$before"}; do
	if [ ! -x "$binary" ]; then
		echo "no program at $binary: build the release preset first, or set FILL_VERIFY, IO_LIMIT, BEFORE" >&2
		exit 1
	fi
done
case $megabytes in
'' | *[!0-9]*) megabytes=-1 ;;
esac
if [ "$megabytes" -le 0 ] || [ $((megabytes % 4)) != 0 ]; then
	echo "MB must be a positive multiple of 4 (whole 4 MiB transfers for dd)" >&2
	exit 1
fi
install_missing time
mkdir -p "$dir"

free_kib=$(df -k --output=avail "$dir" | tail -1)
if [ "$free_kib" -lt $(((megabytes + 64) * 1024)) ]; then
	echo "$dir has $((free_kib / 1024)) MiB free; the runs need $megabytes MiB" >&2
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

# dd's share of the work, as one command for `measure`.
dd_run()
{
	dd if="$dd_source" of="$1" bs=4M oflag=direct conv=fdatasync count=$((megabytes / 4)) status=none &&
		echo 3 >/proc/sys/vm/drop_caches &&
		dd if="$1" of=/dev/null bs=4M iflag=direct count=$((megabytes / 4)) status=none
}

# measure NAME FILE: runs program NAME once on FILE and prints its wall
# time, user and system CPU in seconds and peak resident set size in KiB.
# Fails unless it succeeded (for the tool: passed).
measure()
{
	local name=$1 file=$2 status=0 command
	case $name in
	tool) command=("$tool" "$file" "$megabytes") ;;
	before) command=("$before" "$file" "$megabytes") ;;
	limit) command=("$io_limit" "$file" "$megabytes") ;;
	esac
	local TIMEFORMAT='%3R %3U %3S'
	if [ "$name" = dd ]; then
		{ time dd_run "$file" >"$scratch/out" 2>&1; } 2>"$scratch/times" || status=$?
		echo 0 >"$scratch/rss"
	else
		{ time /usr/bin/time -f %M -o "$scratch/rss" "${command[@]}" >"$scratch/out" 2>&1; } \
			2>"$scratch/times" || status=$?
	fi
	if [ "$status" != 0 ]; then
		echo "$name on $file did not succeed: $(cat "$scratch/out")" >&2
		return 1
	fi
	echo "$(cat "$scratch/times") $(cat "$scratch/rss")"
}

median()
{
	sort -n | awk '{ r[NR] = $1 } END { print NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }'
}

# The summary's helpers read the arrays of `compare`: wall, user, system,
# rss, indexed by program and round.

# column ARRAY NAME: the values of ARRAY for program NAME, one per round.
column()
{
	local -n values=$1
	local round
	for round in $(seq "$rounds"); do echo "${values[$2,$round]}"; done
}
# sum ARRAY NAME: their sum.
sum()
{
	column "$1" "$2" | awk '{ s += $1 } END { printf "%.3f", s }'
}
# ratio A B: A/B of the summed wall times, and the median of the rounds' A/B.
ratio()
{
	local median_ratio round
	median_ratio=$(for round in $(seq "$rounds"); do
		awk -v a="${wall[$1,$round]}" -v b="${wall[$2,$round]}" 'BEGIN { printf "%.3f\n", a / b }'
	done | median)
	awk -v a="$(sum wall "$1")" -v b="$(sum wall "$2")" -v m="$median_ratio" \
		'BEGIN { printf "%.3f (median of rounds %.3f)", a / b, m }'
}

# compare NAME FILE: ROUNDS rounds of every program on FILE, then the
# summary. First one untimed write of the whole file: the first use of a
# fresh tmpfs's memory is slower, and would count against whichever ran
# first.
compare()
{
	local place=$1 file=$2 round turn name i result
	local programs=(tool ${before:+before} limit dd)
	# shellcheck disable=SC2034 # user, system and rss are read through `column`
	local -A wall user system rss label=([tool]=tool [before]=before [limit]=io_limit [dd]=dd)
	fresh_start "$file"
	dd if="$dd_source" of="$file" bs=4M oflag=direct count=$((megabytes / 4)) status=none
	for round in $(seq "$rounds"); do
		turn=$(((round - 1) % ${#programs[@]}))
		local line="$place round $round:"
		for ((i = 0; i < ${#programs[@]}; i++)); do
			name=${programs[(i + turn) % ${#programs[@]}]}
			fresh_start "$file"
			result=$(measure "$name" "$file")
			read -r "wall[$name,$round]" "user[$name,$round]" "system[$name,$round]" \
				"rss[$name,$round]" <<<"$result"
			line+=" ${label[$name]} ${wall[$name,$round]} s"
		done
		echo "$line"
	done
	rm -f "$file"

	echo "$place: $megabytes MB, $rounds rounds, summed wall time:$(for name in "${programs[@]}"; do
		printf ' %s %s s' "${label[$name]}" "$(sum wall "$name")"; done)"
	for name in tool ${before:+before}; do
		echo "  ${label[$name]}/limit $(ratio "$name" limit), ${label[$name]}/dd $(ratio "$name" dd)"
	done
	echo "  dd/limit $(ratio dd limit)"
	for name in "${programs[@]}"; do
		[ "$name" = dd ] && continue
		awk -v name="${label[$name]}" -v mb="$megabytes" \
			-v u="$(column user "$name" | median)" -v s="$(column system "$name" | median)" \
			-v kb="$(column rss "$name" | sort -n | tail -1)" \
			'BEGIN { printf "  %s: user CPU %.3f s/GiB, system CPU %.3f s/GiB, peak RSS %d KiB (%.1f MiB)\n",
				 name, u * 1024 / mb, s * 1024 / mb, kb, kb / 1024 }'
	done
	awk -v mb="$megabytes" -v u="$(column user dd | median)" -v s="$(column system dd | median)" \
		'BEGIN { printf "  dd: user CPU %.3f s/GiB, system CPU %.3f s/GiB (both dd runs and the drop)\n",
			 u * 1024 / mb, s * 1024 / mb }'
}

echo "tool: $tool; io_limit: $io_limit${before:+; before: $before}; dd reads $dd_source"
compare "disk ($dir)" "$scratch/compare.bin"

mount -t tmpfs -o size=$((megabytes + 16))m fill_verify_bench "$ram"
mounted=yes
compare "tmpfs" "$ram/compare.bin"
