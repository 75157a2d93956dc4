# Shared by probe.sh and probe_kill.sh: fakes of the FUSE fault file system
# under loop devices, what they store, the probe's JSON answer, and a probe
# killed and undone.

CLAIMED=$((256 * MIB))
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

# answer FILE: "kind usable wrap restored result" from the JSON report FILE.
answer()
{
	python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["kind"], r["usable_bytes"], r["wrap_bytes"], r["restored"], r["result"],
      r["claimed_bytes"], r["cache_flush_bytes"] >= min(2**30, r["claimed_bytes"] // 4) * r["rounds"])' "$1"
}

# probed NAME STATUS "KIND USABLE WRAP" KEPT: probes LOOP with --json,
# checks the exit status, the answer, that the push covered each round, and
# that the KEPT bytes the fake stores are the same as before.
probed()
{
	local name=$1 status=$2 expected=$3 kept=$4 before rc result=FAIL
	before=$(stored_sum "$kept")
	run_limited "$PROBE" "$LOOP" --json --journal "$scratch/journal"
	rc=$?
	cp "$scratch/stdout" "$scratch/$name.json"
	[ "$status" = 0 ] && result=PASS
	same_lines "$name: exit status" "$rc" "$status"
	same_lines "$name: answer" "$(answer "$scratch/$name.json" 2>&1)" \
		"$expected True $result $CLAIMED True"
	[ -s "$scratch/stderr" ] && sed 's/^/  stderr: /' "$scratch/stderr"
	check "$name: every stored byte is as it was" test "$(stored_sum "$kept")" = "$before"
	check "$name: the journal is gone" test ! -e "$scratch/journal"
}

# journal_bytes: the journal's size, 0 when there is none.
journal_bytes()
{
	stat -c %s "$scratch/journal" 2>/dev/null || echo 0
}

# killed_and_undone NAME LEAST WAIT [undo-killed]: probes the fake LOOP
# (ODD_WRAP bytes kept) in the background, kills it with SIGKILL WAIT
# seconds after its journal holds more than LEAST bytes of blocks, checks
# that a second probe refuses over the journal, then (with undo-killed,
# after an undo also killed) undoes it and checks that every stored byte is
# back and the journal gone.
killed_and_undone()
{
	local name=$1 least=$2 wait=$3 probe undo tries before
	before=$(stored_sum $ODD_WRAP)
	"$PROBE" "$LOOP" --journal "$scratch/journal" >"$scratch/killed.out" 2>&1 &
	probe=$!
	for ((tries = 0; tries < 600; tries++)); do
		[ "$(journal_bytes)" -gt $((least + 4096)) ] && break
		kill -0 $probe 2>/dev/null || break
		sleep 0.05
	done
	sleep "$wait"
	kill -KILL $probe
	wait $probe 2>/dev/null
	check "killed in the $name: the journal holds blocks" test "$(journal_bytes)" -gt 4096
	expect_error "killed in the $name: a second probe refuses" 2 \
		"fill_verify_probe: a journal of an earlier probe is pending at '$scratch/journal': run 'fill_verify_probe --undo $scratch/journal' first\\n" \
		"$PROBE" "$LOOP" --journal "$scratch/journal"
	if [ "${4:-}" = undo-killed ]; then
		"$PROBE" --undo "$scratch/journal" >/dev/null 2>&1 &
		undo=$!
		sleep 0.3
		kill -KILL $undo
		wait $undo 2>/dev/null
	fi
	run_limited "$PROBE" --undo "$scratch/journal"
	same_lines "killed in the $name: --undo" "$?:$(sed 's/^restored [0-9]* bytes/restored N bytes/' "$scratch/stdout")" \
		"0:restored N bytes of '$LOOP' from '$scratch/journal'"
	check "killed in the $name: every stored byte is back" test "$(stored_sum $ODD_WRAP)" = "$before"
	check "killed in the $name: the journal is gone" test ! -e "$scratch/journal"
}
