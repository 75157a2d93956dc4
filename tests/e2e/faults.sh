# Storage that lies, served by our own FUSE file system (tests/fuse/fault_fs.cpp),
# one fault per mount: the tool must end each run with the exact messages and
# result below, and never PASS what the storage did not keep. Every fault runs
# on two kernel paths: O_DIRECT served with direct_io (each transfer reaches
# the file system as it is, short counts included, and the read log shows the
# tool's own reads) and O_DIRECT refused (the O_DSYNC fallback through the
# page cache, with the kernel's readahead). Data changed, dropped and
# misdirected, EIO on a write and ENOSPC also run on a third path: O_DIRECT
# accepted without direct_io in the open reply (the kernel's page-cache code
# between). The expected differences are computed from the reference pattern
# writer. How a bad chunk is listed is checked on the direct_io path; an
# unprivileged run on the fallback path shows the read-back reaching below
# the page cache; the daemon killed mid-run, on the direct_io path, shows
# storage that vanishes ending the run.
. "$(dirname "$0")/lib.sh"

require_fault_fs

CHUNK=$((4 * MIB))

# differing_bytes INDEX EXPECTED_FILE READBACK_FILE: "INDEX EXPECTED READBACK"
# for each byte where the two differ, counted from INDEX within the chunk.
differing_bytes()
{
	cmp -l "$2" "$3" | awk -v base="$1" '
	function octal(text,   value, i) {
		for (i = 1; i <= length(text); i++) value = value * 8 + substr(text, i, 1)
		return value
	}
	{ print base + $1 - 1, octal($2), octal($3) }'
}

# reads_end_by LOG END: no read request in the read log reached past END.
reads_end_by()
{
	awk -v end="$2" '$1 + $2 > end { print "  read at " $1 " of " $2 " bytes"; bad = 1 }
		END { exit bad }' "$1"
}

# reads_cover LOG OFFSET: a read request in the read log covered OFFSET.
reads_cover()
{
	awk -v at="$2" '$1 <= at && at < $1 + $2 { found = 1 } END { exit !found }' "$1"
}

# scenario MEGABYTES OPTION...: mounts fault_fs with the path's open handling
# and OPTIONs for a run of MEGABYTES on a new file in it. Sets $file, $reads
# (the mount's read log) and $head (the announcement and, on the fallback
# path, the retry message).
mounted=0
scenario()
{
	local megabytes=$1
	shift
	# The previous scenario's file is done with: free the daemon's memory.
	[ -n "${file:-}" ] && rm -f "$file"
	mounted=$((mounted + 1))
	reads="$scratch/reads.$mounted"
	mount_fault_fs "$scratch/fs.$mounted" ${io:+"$io"} "read_log=$reads" "$@"
	file="$scratch/fs.$mounted/file"
	head=$FILL_HEAD
	[ "$megabytes" = 0 ] || head=$(bounded_head "$megabytes")
	[ "$io" = refuse_direct ] && head+=$(retry_message "$file")
}

# O_DIRECT without direct_io reaches the file system with the same direct
# requests as direct_io; it differs in the kernel code between (which flushes
# and drops the cached range first, and completes a short write with a
# buffered one). That path runs only the rows of data stored wrong or not at
# all, a failed write and a full file system.
O_DIRECT_ROWS='^(one byte changed in the third chunk|writes dropped from 10 MiB|'
O_DIRECT_ROWS+="a write misdirected .*|EIO on the write covering $((8 * MIB + 5))|ENOSPC crossing .*)\$"
# runs_on_path NAME: whether the row NAME runs on the current path.
runs_on_path()
{
	[ "$path" != o_direct ] || [[ $1 =~ $O_DIRECT_ROWS ]]
}

# on_fault_fs NAME STATUS EXPECTED MEGABYTES OPTION...: runs the tool in a
# new scenario and checks the exit status, the exact output after $head, and
# an empty standard error.
on_fault_fs()
{
	local name=$1 status=$2 expected=$3 megabytes=$4
	runs_on_path "$name" || return 0
	shift 4
	scenario "$megabytes" "$@"
	expect "$path: $name" "$status" "$head$expected" "$FILL_VERIFY" "$file" "$megabytes"
}

# fails_in_read_back NAME MEGABYTES OPTION...: for faults whose exact output
# depends on the timing of the kernel's readahead: the run must end with
# exit status 255, nothing on standard error, and after $head and $DROP only
# difference lines (at most 11, the eleventh followed by "More than 10
# differences"), "Read back failed to match" and "RESULT:FAIL".
DIFFERENCE='Original 0x[0-9a-f]+ ReadBack 0x[0-9a-f]+ index [0-9]+'$'\n'
READ_BACK_FAILURE="^((${DIFFERENCE}){0,10}|(${DIFFERENCE}){11}More than 10 differences)"
READ_BACK_FAILURE+=$(printf '%b' "$MISMATCH$FAIL")$'\n''$'
fails_in_read_back()
{
	local name="$path: $1" megabytes=$2 status expected ending
	runs_on_path "$1" || return 0
	shift 2
	scenario "$megabytes" "$@"
	checks=$((checks + 1))
	run_limited "$FILL_VERIFY" "$file" "$megabytes"
	status=$?
	expected=$(printf '%b' "$head$DROP"; echo x)
	expected=${expected%x}
	ending=$(tail -c +$((${#expected} + 1)) "$scratch/stdout"; echo x)
	ending=${ending%x}
	if [ "$status" = 255 ] && only_diagnostics "$scratch/stderr" &&
		cmp -s -n ${#expected} <(printf '%s' "$expected") "$scratch/stdout" &&
		[[ $ending =~ $READ_BACK_FAILURE ]]; then
		pass_check "$name"
		return
	fi
	fail_check "$name"
	echo "  exit status $status, expected 255; output:"
	sed 's/^/  | /' "$scratch/stdout" "$scratch/stderr"
}

THIRD=$((2 * CHUNK))

for path in direct_io fallback o_direct; do
	io=serve_direct
	[ $path = fallback ] && io=refuse_direct
	[ $path = o_direct ] && io=''

	# One byte changed at index 5 of the third chunk: one line, and the
	# read-back stops there.
	on_fault_fs "one byte changed in the third chunk" 255 \
		"$DROP$(difference_listing $((THIRD + 5)) 1 xor:0xff)$MISMATCH$FAIL" 20 \
		change_at=$((THIRD + 5))
	# Readahead on the fallback path may fetch more than the tool asks for;
	# with direct_io every request is the tool's own.
	# After the listing, one diagnostic points at the byte in the file
	# and at the checker.
	printf 'fill_verify: the first difference is at byte %d of %s (%s MiB); %s\n' \
		$((THIRD + 5)) "$file" 8.0 "fill_verify_check '$file' maps what the storage kept, block by block" \
		>"$scratch/expected.pointer"
	check "$path: the diagnostic names the first differing byte's offset and the checker" \
		cmp "$scratch/expected.pointer" "$scratch/stderr"
	if [ $path = direct_io ]; then
		check "$path: the third chunk was read" reads_cover "$reads" $((THIRD + 5))
		check "$path: the fourth chunk was never read" reads_end_by "$reads" $((3 * CHUNK))
		# The size of the kernel's read requests, for the short reads below.
		request=$(awk 'NR == 1 { print $2 }' "$reads")
	fi

	# Counterfeit capacity: 6 MiB real, 16 MiB claimed. The last 4 MiB
	# written (from 12 MiB) overwrote the first 4 MiB of the file.
	wrapped=$(differing_bytes 0 <(reference_bytes 0 4096) <(reference_bytes $((12 * MIB)) 4096) |
		listing)
	on_fault_fs "counterfeit capacity, fill mode" 255 \
		"$FULL$DROP$wrapped$MISMATCH$FAIL" 0 wrap=$((6 * MIB)) enospc_at=$((16 * MIB))
	on_fault_fs "counterfeit capacity, bounded past it" 255 \
		"$DROP$wrapped$MISMATCH$FAIL" 16 wrap=$((6 * MIB))

	# Dropped writes from 10 MiB, in the middle of the third chunk: zeros.
	on_fault_fs "writes dropped from 10 MiB" 255 \
		"$DROP$(differing_bytes $((2 * MIB)) <(reference_bytes $((10 * MIB)) 4096) \
			<(head -c 4096 /dev/zero) | listing)$MISMATCH$FAIL" 16 drop_from=$((10 * MIB))

	# Misdirected writes: the request that covers 9 MiB + 5 lands at 1 MiB,
	# over data already written (its own place keeps nothing): the first
	# chunk holds, from 1 MiB on, the bytes of 9 MiB.
	on_fault_fs "a write misdirected from 9 MiB to 1 MiB" 255 \
		"$DROP$(differing_bytes $MIB <(reference_bytes $MIB 4096) \
			<(reference_bytes $((9 * MIB)) 4096) | listing)$MISMATCH$FAIL" 16 \
		misdirect_at=$((9 * MIB + 5)) misdirect_to=$MIB

	# EIO on the request at the start of a transfer, and on one within it:
	# either way the whole write call fails.
	for at in $((THIRD + 5)) $((THIRD + MIB + 5)); do
		on_fault_fs "EIO on the write covering $at" 255 \
			"$(write_failed 5 "Input/output error")$FAIL" 16 write_eio_at=$at
	done
	# EIO on a read: the call fails, or (within a transfer) comes back short
	# and the next read, at the bad request, fails.
	for at in $((THIRD + 5)) $((THIRD + MIB + 5)); do
		on_fault_fs "EIO on the read covering $at" 255 "$DROP$MISMATCH$FAIL" 16 read_eio_at=$at
	done

	# Reads that return nothing from 10 MiB + 5 on: the file ends early.
	# Through the page cache the kernel takes the short reply for the end
	# of the file and zero-fills the page; whether the tool then reads the
	# zeros or the shortened file depends on the timing of readahead.
	if [ $path = direct_io ]; then
		RUN_TIME_LIMIT=10 on_fault_fs "reads return 0 from 10 MiB + 5" 255 \
			"$DROP$MISMATCH$FAIL" 16 eof_at=$((10 * MIB + 5))
	else
		RUN_TIME_LIMIT=10 fails_in_read_back "reads return 0 from 10 MiB + 5" 16 \
			eof_at=$((10 * MIB + 5))
	fi

	# ENOSPC at S, within the third chunk: the write that crosses S keeps
	# the part below it, the next one fails; the partial block is verified.
	full=$((10 * MIB + 12345))
	for megabytes in 0 16; do
		on_fault_fs "ENOSPC crossing $full, $megabytes MB" 0 \
			"$FULL$DROP$PASS" $megabytes enospc_at=$full
		# (before the check below adds reads of its own to the log)
		if [ $path = direct_io ]; then
			check "$path: ENOSPC, $megabytes MB: the partial block was read back" \
				reads_cover "$reads" $((full - 1))
		fi
		check "$path: ENOSPC, $megabytes MB: the file holds the pattern" \
			same_as_reference "$file" $full
	done
	# A quota used up at the same place (EDQUOT; this kernel has no disk
	# quotas of its own): no more room for the file, as at ENOSPC.
	on_fault_fs "EDQUOT crossing $full, fill mode" 0 \
		"the file can grow no further at $full bytes: 122 Disk quota exceeded\\n$FULL$DROP$PASS" 0 \
		enospc_at=$full full_errno=122
	check "$path: EDQUOT: the file holds the pattern" same_as_reference "$file" $full

	# Short reads. With direct_io the first read returns half of the first
	# request and matches; the next read takes the second block but reads
	# from there, so its bytes are the first block's. Through the page cache
	# the kernel takes a short reply for the end of the file, as above.
	if [ $path = direct_io ]; then
		half=$((request / 2))
		shifted=$(differing_bytes 0 <(reference_bytes "$CHUNK" 4096) \
			<(reference_bytes "$half" 4096) | listing)
		on_fault_fs "short reads" 255 "$DROP$shifted$MISMATCH$FAIL" 16 short_reads
	else
		fails_in_read_back "short reads" 16 short_reads
	fi
done

# How a bad chunk is listed: 10 differences, 11 and the "More than" line on
# the same output line as the verdict, and many.
path=direct_io io=serve_direct
for count in 10 11 4096; do
	on_fault_fs "$count bytes changed in the third chunk" 255 \
		"$DROP$(difference_listing $((THIRD + 5)) $count xor:0xff)$MISMATCH$FAIL" 20 \
		change_at=$((THIRD + 5)) change_bytes=$count
	check "$path: $count changes: an expected byte of 0x80 or above is listed with ffffff" \
		grep -q '^Original 0xffffff[89a-f][0-9a-f] ' "$scratch/stdout"
done

# The storage vanishes mid-run: the daemon is killed while strace holds the
# tool stopped after its third write, or after its second read, and the run
# goes on against the dead mount. It must end on its own with the failed
# call's message and a failure, never hang.
if command -v strace >/dev/null; then
	export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
	path=direct_io io=serve_direct
	# kill_daemon_when_stopped TRACE DIR DAEMON: waits until strace reports
	# the tool stopped (in TRACE), kills the daemon serving DIR, takes the
	# dead mount away and lets the tool go on. Returns whether it did.
	kill_daemon_when_stopped()
	{
		local trace=$1 dir=$2 daemon=$3 pid='' tries
		for ((tries = 0; tries < 600; tries++)); do
			pid=$(awk '/--- stopped by SIGSTOP ---/ { print $1 }' "$trace" 2>/dev/null)
			[ -n "$pid" ] && break
			sleep 0.1
		done
		[ -n "$pid" ] || {
			echo "  the tool never stopped"
			return 1
		}
		kill -KILL "$daemon"
		umount -l "$dir"
		kill -CONT "$pid"
	}
	# A write to the dead mount fails with ENOTCONN or, when the daemon's
	# death met the request in flight, ECONNABORTED: either is right. A
	# failed read prints no error number.
	# call:when:expected:or expected
	for row in "write:3:$(write_failed 107 "Transport endpoint is not connected"):$(write_failed 103 "Software caused connection abort")" \
		"read:2:$DROP$MISMATCH:$DROP$MISMATCH"; do
		IFS=: read -r call when expected other <<<"$row"
		scenario 24
		daemon=${fuse_daemons[-1]}
		# (killed on purpose: the shell need not report it)
		disown "$daemon"
		trace="$scratch/killed.$call.trace"
		: >"$trace"
		kill_daemon_when_stopped "$trace" "$scratch/fs.$mounted" "$daemon" &
		killer=$!
		RUN_TIME_LIMIT=20 expect_either "$path: daemon killed after $call $when" 255 \
			"$head$expected$FAIL" "$head$other$FAIL" \
			strace -f -qq -o "$trace" -P "$file" -e trace=$call \
			-e inject=$call:signal=SIGSTOP:when=$when "$FILL_VERIFY" "$file" 24
		check "$path: daemon killed after $call $when: while the tool was stopped" wait $killer
		forget fuse_daemons "$daemon"
		forget fuse_mounts "$scratch/fs.$mounted"
		file=''
	done
else
	not_run "daemon killed mid-run (needs strace)"
fi

# Without root the cache drop is refused. On the fallback path the written
# pages stay cached (kept across opens and attribute changes), so the
# read-back must evict the file's own pages to see what the storage returns.
if [ "$(id -u)" = 0 ] && can_run_as_nobody; then
	path=fallback io=refuse_direct
	at=$((THIRD + 5))
	rm -f "$file"
	mounted=$((mounted + 1))
	mount_fault_fs "$scratch/fs.$mounted" allow_other refuse_direct kernel_cache keep_cache \
		attr_timeout=86400 entry_timeout=86400 change_at=$at
	file="$scratch/fs.$mounted/file"
	expect_both "$path, unprivileged: data changed below the page cache" 255 \
		"$(bounded_head 20)$(retry_message "$file")$UNPRIVILEGED_DROP$(difference_listing $at 1 xor:0xff)$MISMATCH$FAIL" \
		"$(drop_refused)fill_verify: the first difference is at byte $at of $file (8.0 MiB); fill_verify_check '$file' maps what the storage kept, block by block\\n" \
		"${AS_NOBODY[@]}" "$FILL_VERIFY" "$file" 20
else
	not_run "unprivileged run below the page cache (needs root, setpriv, and a kernel that lets root become nobody)"
fi

# Pages that another process maps stay in memory whatever the drop: on the
# fallback path the read-back would compare memory with memory and pass data
# the storage has lost (here: reads from the storage come back inverted). The
# kernel says which pages stayed, and the run fails saying so.
path=fallback io=refuse_direct
at=$((THIRD + 5))
rm -f "$file"
mounted=$((mounted + 1))
mount_fault_fs "$scratch/fs.$mounted" refuse_direct kernel_cache keep_cache \
	attr_timeout=86400 entry_timeout=86400 change_at=$at
file="$scratch/fs.$mounted/file"
head -c $((20 * MIB)) /dev/zero >"$file"
map_file "$file"
expect "$path: pages another process maps stay resident" 255 \
	"$(bounded_head 20)$(retry_message "$file")read-back: $((20 * MIB)) bytes of the file stayed in memory after the cache drop (another process maps them?): their reads would not reach the storage\n$FAIL" \
	"$FILL_VERIFY" "$file" 20
unmap_file

# Standard error on a terminal: a progress line rewritten a few times a
# second (phase, MiB done of the total, MiB/s, time left), then one line
# with both speeds before the result; off a terminal none of it. Every
# 1 MiB request to this mount takes at least 0.1 s, so the first 4 MiB
# write ends past the first update. A SIGINT once the line shows says what
# was written and verified, and the signal ends the run as it would have.
rm -f "$file"
mounted=$((mounted + 1))
mount_fault_fs "$scratch/fs.$mounted" serve_direct write_delay_us=100000
file="$scratch/fs.$mounted/file"
ON_TERMINAL=(python3 "$SOURCE_DIR/tests/helpers/on_terminal.py")
"${ON_TERMINAL[@]}" "$scratch/tty.stdout" "$FILL_VERIFY" "$file" 8 >"$scratch/terminal"
check "on a terminal: exit status 0" test $? = 0
check "on a terminal: standard output is the same" \
	cmp "$scratch/tty.stdout" <(printf '%b' "$(bounded_head 8)$PASS")
# (the terminal ends lines with CR LF; each CR begins a rewrite, and the
# control sequence ESC [ K erases the rest of the line)
ERASE=$'\e\\[K'
tr '\r' '\n' <"$scratch/terminal" | sed "s/$ERASE//g" | grep . >"$scratch/terminal.lines"
PROGRESS='^(writing|reading back) [0-9]+ of 8 MiB, [0-9]+\.[0-9] MiB/s(, about [0-9]+ s left)?$'
check "on a terminal: a progress line while writing" grep -qE "^writing.*${PROGRESS#*)}" "$scratch/terminal.lines"
check "on a terminal: the speeds at the end" grep -qxE \
	'fill_verify: wrote 8 MiB at [0-9]+\.[0-9] MiB/s, read back 8 MiB at [0-9]+\.[0-9] MiB/s' \
	<(tail -n 1 "$scratch/terminal.lines")
check "on a terminal: nothing but progress lines before it" \
	test "$(head -n -1 "$scratch/terminal.lines" | grep -cvE "$PROGRESS")" = 0
expect_both "off a terminal: no progress" 0 "$(bounded_head 8)$PASS" "" "$FILL_VERIFY" "$file" 8
"${ON_TERMINAL[@]}" "$scratch/tty.stdout" --signal INT "$FILL_VERIFY" "$file" 8 >"$scratch/terminal"
check "SIGINT on a terminal: the signal ends the run (128 + 2)" test $? = 130
check "SIGINT on a terminal: standard output stops at the announcement" \
	cmp "$scratch/tty.stdout" <(printf '%b' "$(bounded_head 8)")
check "SIGINT on a terminal: what was written and verified" grep -qxE \
	'fill_verify: stopped by SIGINT after writing [0-9]+ bytes \([0-9]+ MiB\) and verifying 0 bytes \(0 MiB\): only the verified bytes are tested, and the test file stays' \
	<(tr '\r' '\n' <"$scratch/terminal" | sed "s/$ERASE//g" | grep . | tail -n 1)

finish
