#!/usr/bin/env bash
# probe_speed.sh BUILD_DIR: what fill_verify_probe costs on a cheap USB stick,
# for each drive of the table below: a loop device with direct I/O over a
# file of the FUSE fault file system (tests/fuse/fault_fs.cpp), which counts
# the requests that reach it under the stick's cost model
# (tests/unit/cost_model.h: one request at a time, writes at 15 MiB/s plus
# 3 ms for each that does not continue the last write, reads at 30 MiB/s
# plus 0.3 ms). The fakes answer at memory speed: the modelled seconds are
# what the same requests would take on the stick, the wall seconds what they
# took here. Where f3probe is installed, it runs on the same fakes.
#
# Prints one line per case and program: its answer, modelled seconds, MiB
# written, non-sequential writes, wall seconds, then the counters of reads
# and of the pieces that arrived. Case 7 runs the probe with its cache bound
# set above the drive's cache. CASES="1 3" runs only those cases (by their
# number); LIMIT (default 600) is the most seconds a program may take on one
# case before it is interrupted (SIGINT: the probe restores what it wrote),
# and the line then says "cut". With FULL=1 it also times fill_verify
# filling and reading back the first fake, the test that reaches the same
# verdict without the probe (64 GiB written and read).
#
# Needs root (loop devices, FUSE), and memory for what the programs write
# (each fake keeps what is written to it, at most its real size).
set -u
build=${1:?usage: probe_speed.sh BUILD_DIR}
probe=$build/fill_verify_probe/fill_verify_probe
fault_fs=$build/tests/fault_fs
tool=$build/fill_verify
limit=${LIMIT:-600}
scratch=$(mktemp -d "$build/probe_speed.XXXXXX") || exit 1
# The fake of the current case: its loop device, mount and daemon.
LOOP=
MOUNT=
DAEMON=
# unfake: detaches, unmounts and ends the current fake, freeing its memory.
unfake()
{
	[ -z "$LOOP" ] || losetup -d "$LOOP"
	[ -z "$MOUNT" ] || fusermount3 -u "$MOUNT"
	[ -z "$DAEMON" ] || wait "$DAEMON"
	LOOP='' MOUNT='' DAEMON=''
}
cleanup()
{
	unfake
	rm -rf "$scratch"
}
trap cleanup EXIT

GIB=$((1 << 30))
MIB=$((1 << 20))
# NUMBER|NAME|CLAIMED BYTES|fault_fs OPTIONS (a genuine drive: none)|the
# probe's own options
cases=(
	"1|64 GiB, 8 GiB real (wrap)|$((64 * GIB))|wrap=$((8 * GIB))"
	"2|32 GiB, writes lost past 4 GiB (limbo)|$((32 * GIB))|lose_from=$((4 * GIB))"
	"3|64 GiB, 8 GiB wrap, 256 MiB cache|$((64 * GIB))|wrap=$((8 * GIB)),cache=$((256 * MIB))"
	"4|128 GiB, 100 MiB + 4 KiB real|$((128 * GIB))|wrap=$((100 * MIB + 4096))"
	"5|genuine 16 GiB|$((16 * GIB))|"
	"6|32 GiB, drops writes past 4 GiB|$((32 * GIB))|drop_from=$((4 * GIB))"
	"7|2 GiB, lost past 48 MiB, 1.1 GiB cache|$((2 * GIB))|lose_from=$((48 * MIB)),cache=$((1126 * MIB))|--cache-bound $((1280 * MIB))"
	"8|2 GiB, lost past 1 GiB, 600 MiB cache|$((2 * GIB))|lose_from=$((1 * GIB)),cache=$((600 * MIB))"
)

# fake NUMBER SIZE OPTIONS: mounts fault_fs with OPTIONS, makes its drive
# file of SIZE bytes with 64 MiB of noise at its start, and sets LOOP to a
# loop device over it and COST to its counters' file.
fake()
{
	local dir=$scratch/fake$1
	mkdir "$dir"
	"$fault_fs" -f ${3:+-o "$3"} "$dir" 2>>"$scratch/fault_fs.log" &
	DAEMON=$!
	MOUNT=$dir
	until mountpoint -q "$dir"; do sleep 0.1; done
	head -c $((64 * MIB)) /dev/urandom >"$dir/drive"
	truncate -s "$2" "$dir/drive"
	LOOP=$(losetup --find --show --direct-io=on "$dir/drive")
	COST=$dir/.cost
}

# row CASE PROGRAM ANSWER: prints the line of PROGRAM on CASE from the cost
# file and WALL.
row()
{
	awk -v name="$1" -v program="$2" -v answer="$3" -v wall="$WALL" '{ v[$1] = $2 }
	END { printf "%-42s %-11s %-32s %8.1f %8.1f %8d %7.1f   writes %d requests %d pieces; reads %.1f MiB %d requests %d non-sequential %d pieces\n",
		name, program, answer, v["modelled_seconds"], v["write_bytes"] / 1048576,
		v["write_nonsequential"], wall, v["write_requests"], v["write_pieces"],
		v["read_bytes"] / 1048576, v["read_requests"], v["read_nonsequential"],
		v["read_pieces"] }' "$COST"
}

# timed OUTPUT COMMAND...: runs COMMAND with standard output to OUTPUT under
# the time limit; sets WALL to its seconds and CUT to "cut" when the limit
# ended it.
timed()
{
	local output=$1 start status
	shift
	start=$(date +%s.%N)
	timeout -s INT -k 60 "$limit" "$@" >"$output" 2>>"$scratch/programs.log"
	status=$?
	WALL=$(echo "$(date +%s.%N) - $start" | bc)
	CUT=
	[ "$status" = 124 ] || [ "$status" = 137 ] && CUT=" cut"
}

printf '%-42s %-11s %-32s %8s %8s %8s %7s   %s\n' case program answer "model s" "MiB wr" \
	"nonseq.w" "wall s" "what reached the drive"
for entry in "${cases[@]}"; do
	IFS='|' read -r number name size options probe_options <<<"$entry"
	case " ${CASES:-1 2 3 4 5 6 7 8} " in *" $number "*) ;; *) continue ;; esac
	fake "$number" "$size" "$options"
	: >"$COST"
	# shellcheck disable=SC2086 # the probe's options are words
	timed "$scratch/report.json" "$probe" "$LOOP" --json --journal "$scratch/journal" $probe_options
	answer=$(python3 -c '
import json, sys
try:
    r = json.load(open(sys.argv[1]))
    print("%s usable %d" % (r["kind"], r["usable_bytes"]))
except Exception:
    print("(no report)")' "$scratch/report.json")
	row "$number. $name" probe "$answer$CUT"
	if command -v f3probe >/dev/null; then
		: >"$COST"
		timed "$scratch/f3probe.out" f3probe --time-ops "$LOOP"
		row "$number. $name" f3probe "(its output below)$CUT"
		sed 's/^/    f3probe: /' "$scratch/f3probe.out"
	else
		printf '%-42s %-11s %s\n' "$number. $name" f3probe "(not installed)"
	fi
	if [ "${FULL:-0}" = 1 ] && [ "$number" = 1 ]; then
		: >"$COST"
		timed "$scratch/fill_verify.out" "$tool" "$LOOP" 0
		row "$number. $name" fill_verify "$(tail -1 "$scratch/fill_verify.out" | cut -c1-32)$CUT"
	fi
	unfake
done
