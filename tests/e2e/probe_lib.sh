# shellcheck disable=SC2034,SC2154 # sourced after lib.sh, whose variables it uses and sets
# Shared by probe.sh and probe_kill.sh: fakes of the FUSE fault file system
# under loop devices, what they store, the probe's JSON answer, and a probe
# killed and undone.

CLAIMED=$((256 * MIB))
# The project's version, as the probe's report names it.
VERSION=$(sed -n 's/^project(fill_verify VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
ODD_WRAP=$((100 * MIB + 12288))

# attach_direct FILE [OPTION...]: sets LOOP to a new loop device over FILE
# with direct I/O, so that reads reach the fake rather than the page cache,
# and the losetup OPTIONs (--read-only).
attach_direct()
{
	LOOP=$(losetup --find --show --direct-io=on "${@:2}" "$1") || skip "no free loop device for $1"
	loops+=("$LOOP")
}

# new_fake NAME KEPT OPTION...: a fault_fs mount of its own with the
# options, a file on it whose first KEPT bytes are random and which claims
# CLAIMED bytes, and a loop device over it: sets FAKE (the file), DAEMON
# (the fault_fs process) and LOOP.
new_fake()
{
	local name=$1 kept=$2
	shift 2
	mount_fault_fs "$scratch/$name" "$@"
	DAEMON=${fuse_daemons[-1]}
	FAKE="$scratch/$name/drive"
	head -c "$kept" /dev/urandom >"$FAKE"
	truncate -s "$CLAIMED" "$FAKE"
	attach_direct "$FAKE"
}

# stored_sum BYTES: the checksum of the first BYTES the fake keeps, read
# past its cache (emptied first) and the page cache.
stored_sum()
{
	kill -USR1 "$DAEMON"
	dd if="$FAKE" bs=1M count=$((($1 + MIB - 1) / MIB)) iflag=direct status=none | head -c "$1" | sha256sum
}

# answer FILE: "version kind usable wrap restored result claimed pushed" from
# the JSON report FILE (pushed: whether the cache bound is at most
# CACHE_BOUND, default 1 GiB, and at most all the drive has above the first
# probed block, 17 MiB, and there was a push before every block was asked
# again, which covered the bound where the drive is called genuine: a fake
# may have shown that its cache holds less).
answer()
{
	python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["version"], r["kind"], r["usable_bytes"], r["wrap_bytes"], r["restored"], r["result"],
      r["claimed_bytes"], r["cache_bound_bytes"] <= min(int(sys.argv[2]), r["claimed_bytes"] - 17 * 2**20) and
      r["pushes"] >= 1 and (r["kind"] != "genuine" or r["cache_flush_bytes"] >= r["cache_bound_bytes"]))' "$1" "${CACHE_BOUND:-$((1 << 30))}"
}

# probed NAME STATUS "KIND USABLE WRAP" KEPT: probes LOOP with --json,
# checks the exit status, the answer, that the pushes were as they should
# be (answer's "pushed"), and that the KEPT bytes the fake stores are the
# same as before.
probed()
{
	local name=$1 status=$2 expected=$3 kept=$4 before rc result=FAIL
	before=$(stored_sum "$kept")
	run_limited "$PROBE" "$LOOP" --json --journal "$scratch/journal" ${CACHE_BOUND:+--cache-bound $CACHE_BOUND}
	rc=$?
	cp "$scratch/stdout" "$scratch/$name.json"
	[ "$status" = 0 ] && result=PASS
	same_lines "$name: exit status" "$rc" "$status"
	same_lines "$name: answer" "$(answer "$scratch/$name.json" 2>&1)" \
		"$VERSION $expected True $result $CLAIMED True"
	[ -s "$scratch/stderr" ] && sed 's/^/  stderr: /' "$scratch/stderr"
	check "$name: every stored byte is as it was" test "$(stored_sum "$kept")" = "$before"
	check "$name: the journal is gone" test ! -e "$scratch/journal"
}

# journal_bytes: the size of the journal JOURNAL (default
# $scratch/journal), 0 when there is none.
journal_bytes()
{
	stat -c %s "${JOURNAL:-$scratch/journal}" 2>/dev/null || echo 0
}

# process_state PID: the state letter of /proc/PID/stat (D: waiting in the
# kernel), Z once PID has ended.
process_state()
{
	local state=Z
	{ read -r _ _ state _; } 2>/dev/null <"/proc/$1/stat"
	echo "$state"
}

# written_bytes PID: what PID has written so far (wchar of /proc/PID/io),
# "gone" once it has ended.
written_bytes()
{
	local key value
	if [ "$(process_state "$1")" = Z ]; then
		echo gone
		return
	fi
	while read -r key value; do
		[ "$key" = wchar: ] && echo "$value"
	done 2>/dev/null <"/proc/$1/io"
}

# wait_for PID TEST: polls for up to a minute, while PID runs, until the
# arithmetic TEST holds; TEST sees $journal (the journal's size) and
# $written (what PID has written). Returns 1 when it never held.
wait_for()
{
	local pid=$1 test=$2 journal written deadline=$((SECONDS + 60))
	while ((SECONDS < deadline)); do
		written=$(written_bytes "$pid")
		[ "$written" = gone ] && return 1
		journal=$(journal_bytes)
		(($test)) && return 0
	done
	return 1
}

# blocked PID: polls for up to a minute until PID waits in the kernel
# (state D); returns 1 when it ends or never does.
blocked()
{
	local state deadline=$((SECONDS + 60))
	while ((SECONDS < deadline)); do
		state=$(process_state "$1")
		[ "$state" = D ] && return 0
		[ "$state" = Z ] && return 1
	done
	return 1
}

# killed_when NAME DEVICE JOURNAL TEST: probes DEVICE with the journal
# JOURNAL in the background and kills it with SIGKILL once the arithmetic
# TEST holds (see wait_for), tested and killed while the fake's writes are
# held (held_until), then lets them go.
killed_when()
{
	local probe
	"$PROBE" "$2" --journal "$3" >"$scratch/killed.out" 2>&1 &
	probe=$!
	if JOURNAL=$3 check "killed in the $1: reached before the probe ended" held_until $probe "$4"; then
		kill -KILL $probe
		toggle_writes
	fi
	wait $probe 2>/dev/null
}

# toggle_writes: holds the fake's write requests, or lets them go again
# (SIGUSR2 to DAEMON), and waits until the daemon has taken the signal, so
# that two in a row are never merged into one.
toggle_writes()
{
	local key value pending=1
	kill -USR2 "$DAEMON"
	while ((pending)); do
		pending=0
		while read -r key value; do
			case $key in
			SigPnd: | ShdPnd:) ((0x$value & 0x800)) && pending=1 ;;
			esac
		done <"/proc/$DAEMON/status"
	done
}

# held_until PID TEST: as wait_for, but tests TEST only while the fake's
# writes are held, letting them go for 10 ms between two tests: the probe
# cannot end while they are held (its write-back writes), so it is still
# there when TEST holds, however busy the machine. Returns 0 with the writes
# held, 1 (with them let go) when PID ended first or a minute passed.
held_until()
{
	local pid=$1 test=$2 journal written deadline=$((SECONDS + 60))
	while ((SECONDS < deadline)); do
		toggle_writes
		written=$(written_bytes "$pid")
		[ "$written" = gone ] && break
		journal=$(journal_bytes)
		(($test)) && return 0
		toggle_writes
		sleep 0.01
	done
	[ "$written" = gone ] && toggle_writes
	return 1
}

# killed_and_undone NAME LEAST [push|undo-killed]: probes the fake LOOP
# (ODD_WRAP bytes kept) in the background and kills it with SIGKILL once
# its journal holds more than LEAST bytes of blocks (with push: once it has
# also written 4 MiB past its round's blocks, so while it pushes the cache),
# checks that a second probe refuses over the journal, then (with
# undo-killed, after an undo killed in its first write back) undoes it and
# checks that every stored byte is back and the journal gone. The kill
# points are what the probe has done, not times a quiet machine outruns.
killed_and_undone()
{
	local name=$1 least=$2 probe undo before
	local test="journal > $least + 4096"
	[ "${3:-}" = push ] && test="$test && written > 2 * journal + 4 * $MIB"
	before=$(stored_sum $ODD_WRAP)
	killed_when "$name" "$LOOP" "$scratch/journal" "$test"
	check "killed in the $name: the journal holds blocks" test "$(journal_bytes)" -gt 4096
	expect_error "killed in the $name: a second probe refuses" 2 \
		"fill_verify_probe: a journal of an earlier probe is pending at '$scratch/journal': run 'fill_verify_probe --undo $scratch/journal' first\\n" \
		"$PROBE" "$LOOP" --journal "$scratch/journal"
	if [ "${3:-}" = undo-killed ]; then
		# With the fake's writes held, the undo's first write back waits
		# in the kernel (state D) until they are let go: the kill lands
		# in that write, however fast the machine.
		kill -USR2 "$DAEMON"
		"$PROBE" --undo "$scratch/journal" >/dev/null 2>&1 &
		undo=$!
		check "killed in the $name: an undo blocked in its first write back" blocked $undo
		kill -KILL $undo
		kill -USR2 "$DAEMON"
		wait $undo 2>/dev/null
		check "killed in the $name: the journal stays after the undo killed" \
			test "$(journal_bytes)" -gt 4096
	fi
	run_limited "$PROBE" --undo "$scratch/journal"
	same_lines "killed in the $name: --undo" "$?:$(sed 's/^restored [0-9]* bytes/restored N bytes/' "$scratch/stdout")" \
		"0:restored N bytes of '$LOOP' from '$scratch/journal'"
	check "killed in the $name: every stored byte is back" test "$(stored_sum $ODD_WRAP)" = "$before"
	check "killed in the $name: the journal is gone" test ! -e "$scratch/journal"
}
