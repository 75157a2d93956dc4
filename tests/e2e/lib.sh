# shellcheck disable=SC2034 # its constants and flags are for the scripts that source it
# Shared by the end-to-end scripts: runs the real binary and compares its
# exact standard output and exit status; sets up and always tears down the
# file systems it runs on.
#
# Expected outputs are written with \n escapes (printed with printf %b), so
# that the messages without a line end show as they are.
#
# A script runs in two phases.
#   1. Requirements: what the machine must offer for the script to mean
#      anything (require_root, require_command, require_strace,
#      require_fault_fs, require_fixture_tools, or its own test followed by
#      skip REASON). A requirement that is missing skips the script (exit 77,
#      shown by CTest as skipped, which CI counts as a failure).
#   2. Checks: expect, check, not_run. The first of them ends phase 1, and so
#      does requirements_done, which a script calls where its requirements
#      end when it sets up fixtures before its first check. From then on a
#      skip, whether the script's own or one inside a fixture helper
#      (mount_ext4, attach_loop, mount_at...), fails the script: a fixture
#      that worked for one row and not for the next is a broken run, not a
#      machine without the tool.
# So a script states every requirement at its top, before its first check:
#
#   . "$(dirname "$0")/lib.sh"
#   require_root "loop devices"
#   require_command mkfs.xfs "the xfs rows"
#   requirements_done
#   ...checks...
#   finish
#
# The script fails unless it reaches finish with no failed check: its exit
# status is a failure from the start, and only a complete finish clears it,
# so a script that stops early (an exit, a signal, a killed shell) fails.
# A scenario that cannot run here is named with not_run REASON, and finish
# lists every one; under CI=true (where everything must run) such a
# scenario fails the script, unless it is marked not_run --inherent REASON:
# one that no machine can run for this build, or one whose device the kernel
# refused outright when the script asked for it, with its coverage carried by
# another row (say why in REASON).
# When the script fails, its scratch folder (traces, logs, the last run's
# output) is kept, without images and large files, and its path printed as
# "evidence kept in DIR".
# The EXIT trap is this file's: a script that has more to undo at exit adds
# a command to at_exit (at_exit+=(remove_my_devices)), run after the
# fixtures are undone, or to before_cleanup, run before, instead of a trap.

# The messages the tests match (dd's "Invalid argument", strerror texts) are
# the untranslated ones.
export LC_ALL=C

set -u

: "${FILL_VERIFY:?FILL_VERIFY must name the fill_verify binary}"
: "${PATTERN_REFERENCE:?PATTERN_REFERENCE must name the pattern_reference binary}"

SKIP=77
RUN_TIME_LIMIT=${RUN_TIME_LIMIT:-60}
MIB=1048576

checks=0
failures=0
# The exit status: a failure until finish clears it (or skip sets it).
status=1
# require while requirements may still skip the script, checks after.
phase=require
# Every not_run, as "inherent: REASON" or "missing: REASON".
not_run_reasons=()
# Commands run at exit once the fixtures are undone (a script's own
# devices, for example).
at_exit=()
# Commands run at exit before the fixtures are undone (what holds one of
# them: a swap area on a loop device, partitions added to it).
before_cleanup=()
finished=0
mounts=()
loops=()
fuse_mounts=()
fuse_daemons=()
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fill_verify_e2e.XXXXXX") || exit 1
chmod 755 "$scratch"

cleanup()
{
	local i
	for i in "${fuse_mounts[@]}"; do
		mountpoint -q "$i" && { fusermount3 -u "$i" 2>/dev/null || umount -l "$i"; }
	done
	for i in "${fuse_daemons[@]}"; do
		kill "$i" 2>/dev/null
		wait "$i" 2>/dev/null
	done
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"
	done
	for i in "${loops[@]}"; do
		losetup -d "$i" 2>/dev/null
	done
}

# keep_evidence: what a failed run leaves for a look afterwards: the scratch
# folder without its images and without any file over 256 KiB (the test files
# the tool wrote); the logs, traces and the last run's output stay.
keep_evidence()
{
	find "$scratch" -xdev -type f \( -name '*.img' -o -size +256k \) -delete 2>/dev/null
	echo "evidence kept in $scratch"
}

# on_exit: undoes the fixtures, runs the at_exit commands, and removes the
# scratch folder or, after a failure, keeps it; exits with $status.
on_exit()
{
	local rc=$? command
	# A script may have set a variable named status of its own: an end
	# before finish that is not a skip is a failure whatever it holds.
	if [ "$finished" = 0 ] && [ "$status" != "$SKIP" ]; then
		echo "FAIL: the script ended before finish (last exit status $rc)"
		status=1
	fi
	for command in "${before_cleanup[@]}"; do
		$command
	done
	cleanup
	for command in "${at_exit[@]}"; do
		$command
	done
	case $status in
	0 | "$SKIP") rm -rf "$scratch" ;;
	*) keep_evidence ;;
	esac
	exit "$status"
}
trap on_exit EXIT

# killed SIGNAL: a signal ends the script as a failure, with the same
# cleanup.
killed()
{
	echo "FAIL: the script was killed by SIG$1"
	finished=killed
	status=1
	exit
}
for signal in HUP INT TERM; do
	# shellcheck disable=SC2064 # the signal's name is fixed now
	trap "killed $signal" "$signal"
done

# requirements_done: ends the requirements phase (see the top of this file).
requirements_done()
{
	phase=checks
}

# skip REASON: skips the script while its requirements are checked; once
# checks have begun, a fixture or tool that is missing fails it.
skip()
{
	if [ "$phase" = checks ]; then
		failures=$((failures + 1))
		echo "FAIL: $* (after the checks began: a missing requirement or fixture fails the run)"
		finished=failed
		exit
	fi
	echo "SKIP: $*"
	status=$SKIP
	exit
}

require_root()
{
	[ "$(id -u)" = 0 ] || skip "needs root ($*)"
}

require_command()
{
	command -v "$1" >/dev/null 2>&1 || skip "needs the command $1 ($2)"
}

# require_strace REASON: for a script that runs the tool under strace. Turns
# LeakSanitizer off for it, which cannot run under ptrace (the other scripts
# check for leaks).
require_strace()
{
	require_command strace "$1"
	export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

# The expected text of the two announcement lines.
bounded_head()
{
	echo "Application will write $1 MB to disk\\nApplication will Start write at offset 0 MB\\n"
}
FILL_HEAD='Application will fill the disk\nApplication will Start write at offset 0 MB\n'
PASS='RESULT:PASS\n'
FAIL='RESULT:FAIL\n'
# The end of writing at ENOSPC, and a read-back that found a difference or
# could not read.
FULL='File system full\n'
MISMATCH='Read back failed to match\n'

# write_failed ERRNO TEXT: the message of a write that failed with ERRNO,
# whose strerror text is TEXT.
write_failed()
{
	echo "failed to write $1 $2\\n"
}

# sync_failed "ERRNO TEXT": the message of the sync after the write phase
# that failed with ERRNO, whose strerror text is TEXT.
sync_failed()
{
	echo "failed to sync $*\\n"
}

# What the cache drop prints without root (the open is refused, EACCES), and
# for the user running the tests: nothing for root.
UNPRIVILEGED_DROP='Failed to open the file to drop the page cache 13'
DROP=$UNPRIVILEGED_DROP
[ "$(id -u)" = 0 ] && DROP=''

# The diagnostic on standard error of a cache drop refused for want of root.
drop_refused()
{
	echo "fill_verify: dropping the page cache needs root (Permission denied): run with sudo; the run goes on, evicting only the test file's own pages\\n"
}

fail_check()
{
	phase=checks
	failures=$((failures + 1))
	echo "FAIL: $1"
}

pass_check()
{
	phase=checks
	echo "ok: $1"
}

# not_run [--inherent] REASON: a check or scenario this run leaves out, and
# why. finish lists them all; under CI=true one that is not inherent fails
# the script. --inherent is for what no machine can run with this build, or
# what the kernel refused when asked (not assumed from a test like [ -w ]);
# REASON says why.
not_run()
{
	local kind=missing
	if [ "$1" = --inherent ]; then
		kind=inherent
		shift
	fi
	phase=checks
	not_run_reasons+=("$kind: $*")
	echo "not run: $*"
}

# run_limited COMMAND [ARG...]: runs the command under the time limit, its
# standard output and error into $scratch/stdout and $scratch/stderr.
# Returns its exit status (124 when the limit ended it).
run_limited()
{
	timeout "$RUN_TIME_LIMIT" "$@" >"$scratch/stdout" 2>"$scratch/stderr"
}

# The tool's own diagnostics on standard error: whole lines that begin so
# (why a target was refused, what fill mode fills, where a FAIL points).
DIAGNOSTIC='^fill_verify: '

# only_diagnostics FILE: FILE holds nothing but the tool's diagnostic lines
# (nothing else: no sanitizer report, no stray output).
only_diagnostics()
{
	! grep -qv "$DIAGNOSTIC" "$1" && [ -z "$(tail -c 1 "$1")" ]
}

# expect NAME STATUS EXPECTED COMMAND [ARG...]
# Runs the command under a time limit and checks its exit status, its
# standard output byte for byte, and that nothing but the tool's diagnostic
# lines went to standard error (expect_both checks those too).
expect()
{
	expect_either "$1" "$2" "$3" "$3" "${@:4}"
}

# expect_either NAME STATUS EXPECTED OTHER COMMAND [ARG...]
# As expect, where the kernel may answer in one of two ways (a write to a
# FUSE mount whose daemon died fails with ENOTCONN or ECONNABORTED): the
# standard output must be EXPECTED or OTHER, byte for byte.
expect_either()
{
	local name=$1 status=$2 expected=$3 other=$4
	shift 4
	phase=checks
	checks=$((checks + 1))
	printf '%b' "$expected" >"$scratch/expected"
	printf '%b' "$other" >"$scratch/expected.other"
	run_limited "$@"
	local rc=$?
	if [ "$rc" = "$status" ] && only_diagnostics "$scratch/stderr" &&
		{ cmp -s "$scratch/expected" "$scratch/stdout" || cmp -s "$scratch/expected.other" "$scratch/stdout"; }; then
		pass_check "$name"
		return 0
	fi
	fail_check "$name"
	echo "  exit status $rc, expected $status"
	diff -u --label expected --label actual "$scratch/expected" "$scratch/stdout" | sed 's/^/  /'
	cmp -s "$scratch/expected" "$scratch/expected.other" ||
		diff -u --label 'or expected' --label actual "$scratch/expected.other" "$scratch/stdout" | sed 's/^/  /'
	[ -s "$scratch/stderr" ] && sed 's/^/  stderr: /' "$scratch/stderr"
	return 1
}

# expect_error NAME STATUS EXPECTED_STDERR COMMAND [ARG...]
# As expect, for a command that must print nothing on standard output and
# exactly EXPECTED_STDERR (with \n escapes) on standard error.
expect_error()
{
	local name=$1 status=$2 expected=$3
	shift 3
	phase=checks
	checks=$((checks + 1))
	printf '%b' "$expected" >"$scratch/expected"
	run_limited "$@"
	local rc=$?
	if [ "$rc" = "$status" ] && cmp -s "$scratch/expected" "$scratch/stderr" &&
		[ ! -s "$scratch/stdout" ]; then
		pass_check "$name"
		return 0
	fi
	fail_check "$name"
	echo "  exit status $rc, expected $status"
	diff -u --label 'expected stderr' --label 'actual stderr' "$scratch/expected" "$scratch/stderr" |
		sed 's/^/  /'
	[ -s "$scratch/stdout" ] && sed 's/^/  stdout: /' "$scratch/stdout"
	return 1
}

# expect_both NAME STATUS EXPECTED_STDOUT EXPECTED_STDERR COMMAND [ARG...]
# As expect, and standard error must be EXPECTED_STDERR byte for byte (both
# with \n escapes).
expect_both()
{
	local name=$1 status=$2 expected=$3 expected_stderr=$4
	shift 4
	phase=checks
	checks=$((checks + 1))
	printf '%b' "$expected" >"$scratch/expected"
	printf '%b' "$expected_stderr" >"$scratch/expected.stderr"
	run_limited "$@"
	local rc=$?
	if [ "$rc" = "$status" ] && cmp -s "$scratch/expected" "$scratch/stdout" &&
		cmp -s "$scratch/expected.stderr" "$scratch/stderr"; then
		pass_check "$name"
		return 0
	fi
	fail_check "$name"
	echo "  exit status $rc, expected $status"
	diff -u --label expected --label actual "$scratch/expected" "$scratch/stdout" | sed 's/^/  /'
	diff -u --label 'expected stderr' --label 'actual stderr' "$scratch/expected.stderr" \
		"$scratch/stderr" | sed 's/^/  /'
	return 1
}

# check NAME COMMAND [ARG...]: a further assertion that must succeed.
# Returns the command's status, so that a script can stop where later checks
# would only repeat the failure.
check()
{
	local name=$1
	shift
	phase=checks
	checks=$((checks + 1))
	if "$@"; then
		pass_check "$name"
		return 0
	fi
	fail_check "$name"
	return 1
}

# same_lines NAME ACTUAL EXPECTED: a further assertion that two texts are
# the same, line for line; shows the difference when they are not.
same_lines()
{
	checks=$((checks + 1))
	if [ "$2" = "$3" ]; then
		pass_check "$1"
		return 0
	fi
	fail_check "$1"
	diff -u --label expected --label actual <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/  /'
	return 1
}

# logged LOG COMMAND [ARG...]: runs the command with its output in LOG, and
# shows the log when it fails.
logged()
{
	local log=$1
	shift
	"$@" >"$log" 2>&1 && return 0
	sed 's/^/  /' "$log"
	return 1
}

# reference_bytes OFFSET LENGTH: bytes OFFSET.. of a correct test file, as
# the reference writer computes them.
reference_bytes()
{
	"$PATTERN_REFERENCE" $(($1 + $2)) | tail -c "$2"
}

# listing: turns lines "INDEX EXPECTED READBACK" (decimal bytes) into the
# difference lines the tool prints for them, with \n escapes: bytes of 0x80
# and above as signed chars (ffffff ahead), at most 11 lines, the eleventh
# followed by "More than 10 differences" without a line end.
listing()
{
	awk 'function byte(v) { return v >= 128 ? sprintf("ffffff%x", v) : sprintf("%x", v) }
	NR <= 11 { printf "Original 0x%s ReadBack 0x%s index %d\\n", byte($2), byte($3), $1 }
	NR == 11 { printf "More than 10 differences" }'
}

# difference_listing OFFSET COUNT CHANGE: the difference lines the read-back
# prints when the COUNT bytes of the file from OFFSET read back changed:
# CHANGE is xor:VALUE (each byte XOR VALUE; xor:0xff inverts them) or zero
# (each byte read back as 0, so only those of the pattern that are not zero
# differ). Indexes count from the start of OFFSET's 4 MiB chunk.
difference_listing()
{
	local index=$(($1 % (4 * MIB))) change=$3 byte readback
	for byte in $(reference_bytes "$1" "$2" | od -An -v -tu1); do
		case $change in
		zero) readback=0 ;;
		xor:*) readback=$((byte ^ ${change#xor:})) ;;
		*)
			echo "difference_listing: unknown change $change" >&2
			return 1
			;;
		esac
		[ "$readback" = "$byte" ] || echo "$index $byte $readback"
		index=$((index + 1))
	done | listing
}

# same_as_reference FILE BYTES: the first BYTES bytes of FILE are the
# pattern stream as the reference writer computes it.
same_as_reference()
{
	cmp -n "$2" "$1" <("$PATTERN_REFERENCE" "$2")
}

file_size_is()
{
	[ "$(stat -c %s "$1")" = "$2" ] || {
		echo "  $1 is $(stat -c %s "$1") bytes, expected $2"
		return 1
	}
}

# Fixtures: images, loop devices and mounts of any kind, each undone at exit
# by cleanup unless released earlier with unmount or detach_loop.

# new_image FILE MEGABYTES [MKFS ARG...]: a sparse image of MEGABYTES MiB at
# FILE, formatted by the command given (called with FILE as its last
# argument), or left zero when none is given.
new_image()
{
	local file=$1 megabytes=$2
	shift 2
	rm -f "$file"
	truncate -s "${megabytes}M" "$file" || return 1
	[ $# = 0 ] || "$@" "$file" >/dev/null 2>&1 || {
		echo "  $* $file failed"
		return 1
	}
}

# attach_loop IMAGE: sets LOOP to a new loop device over IMAGE.
attach_loop()
{
	require_root "loop devices"
	LOOP=$(losetup --find --show "$1") || skip "no free loop device for $1"
	loops+=("$LOOP")
}

# forget ARRAY VALUE: takes VALUE out of the cleanup list ARRAY (loops or
# mounts), once it has been dealt with.
forget()
{
	local -n list=$1
	local kept=() i
	for i in "${list[@]}"; do
		[ "$i" = "$2" ] || kept+=("$i")
	done
	list=("${kept[@]}")
}

# detach_loop DEVICE: detaches a loop device attached by attach_loop now.
# The kernel completes the detach once the device's last user (a FUSE
# daemon still exiting, for example) has closed it.
detach_loop()
{
	losetup -d "$1"
	forget loops "$1"
}

# mount_at DIR COMMAND [ARG...]: runs the command that mounts something on
# DIR (mount, or a FUSE driver), its messages in $scratch/mount.log, and has
# DIR unmounted at exit.
mount_at()
{
	local dir=$1
	shift
	mkdir -p "$dir"
	"$@" >>"$scratch/mount.log" 2>&1 || skip "cannot mount on $dir: $*"
	mounts+=("$dir")
}

# unmount DIR: unmounts a mount made by mount_at now.
unmount()
{
	umount "$1"
	forget mounts "$1"
}

# mount_ext4 DIR MEGABYTES [OPTIONS]: a fresh ext4 image on a loop device
# ($LOOP), mounted with the mount options given if any (errors=remount-ro).
mount_ext4()
{
	require_root "loop-mounted ext4"
	require_command mkfs.ext4 "loop-mounted ext4"
	new_image "$scratch/ext4.$2.img" "$2" mkfs.ext4 -q -F || skip "mkfs.ext4 failed"
	attach_loop "$scratch/ext4.$2.img"
	mount_at "$1" mount ${3:+-o "$3"} "$LOOP" "$1"
	chmod 1777 "$1"
}

# mount_tmpfs DIR SIZE [OPTION]: a tmpfs of SIZE (as mount takes it, e.g.
# 10m), with a further mount option if given (ro).
mount_tmpfs()
{
	require_root "tmpfs mount"
	mount_at "$1" mount -t tmpfs -o "size=$2,mode=1777${3:+,$3}" tmpfs "$1"
}

# mount_ramfs DIR: a ramfs, which refuses direct I/O.
mount_ramfs()
{
	require_root "ramfs mount"
	mount_at "$1" mount -t ramfs -o mode=1777 ramfs "$1"
}

# require_fault_fs: what mount_fault_fs needs.
require_fault_fs()
{
	[ -n "${FAULT_FS:-}" ] && [ -x "$FAULT_FS" ] ||
		skip "fault_fs was not built (needs libfuse3-dev and pkg-config)"
	# Opened, not tested with [ -r ] and [ -w ], which root passes whatever
	# the device cgroup or the node's mode allow.
	(: <>/dev/fuse) 2>/dev/null || skip "needs access to /dev/fuse (it cannot be opened for reading and writing)"
	require_command fusermount3 "mounting FUSE file systems"
}

# mount_fault_fs DIR OPTION...: our fault-injecting FUSE file system
# (tests/fuse/fault_fs.cpp) on DIR, with the -o options given (the faults it
# is to inject), served by a daemon in the background until the cleanup
# unmounts it and ends the daemon. The daemon's messages go to
# $scratch/fault_fs.log.
mount_fault_fs()
{
	local dir=$1 options
	shift
	require_fault_fs
	mkdir -p "$dir"
	options=$(IFS=,; echo "$*")
	"$FAULT_FS" -f ${options:+-o "$options"} "$dir" 2>>"$scratch/fault_fs.log" &
	local daemon=$! tries
	fuse_daemons+=("$daemon")
	fuse_mounts+=("$dir")
	for ((tries = 0; tries < 100; tries++)); do
		mountpoint -q "$dir" && return 0
		kill -0 "$daemon" 2>/dev/null || break
		sleep 0.1
	done
	echo "fault_fs did not mount on $dir with -o $options:"
	cat "$scratch/fault_fs.log"
	exit 1
}

# map_file FILE: another process (python3) maps FILE read-only and touches
# every page of it, then waits, holding its pages in memory, until the
# cleanup ends it (or unmap_file does). The kernel cannot evict pages that a
# process maps.
mapper=''
map_file()
{
	require_command python3 "a process that maps a file"
	: >"$scratch/mapper.out"
	python3 -c 'import mmap, signal, sys
with open(sys.argv[1], "rb") as f:
    m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
sum(m[i] for i in range(0, len(m), mmap.PAGESIZE))
print("mapped", flush=True)
signal.pause()' "$1" >"$scratch/mapper.out" 2>&1 &
	mapper=$!
	at_exit+=(unmap_file)
	local tries
	for ((tries = 0; tries < 100; tries++)); do
		grep -q mapped "$scratch/mapper.out" && return 0
		kill -0 "$mapper" 2>/dev/null || break
		sleep 0.1
	done
	echo "the mapping process did not map $1:"
	cat "$scratch/mapper.out"
	exit 1
}

# unmap_file: ends the process of map_file.
unmap_file()
{
	[ -n "$mapper" ] || return 0
	kill "$mapper" 2>/dev/null
	wait "$mapper" 2>/dev/null
	mapper=''
}

# Prefix that runs PROGRAM [ARG...] as PROGRAM TTY [ARG...] on a
# pseudo-terminal of its own (made by script), TTY being that terminal:
# prints the program's standard output with the terminal's number replaced
# by N (/dev/pts/N), and exits with its status.
ON_OWN_TERMINAL=(bash -c 'out=$(mktemp -d) || exit 1
	args=""
	[ $# = 0 ] || args=$(printf " %q" "$@")
	script -qec "$(printf %q "$0") \$(tty)$args >$out/stdout; echo \$? >$out/status" /dev/null \
		</dev/null >/dev/null
	sed "s,/dev/pts/[0-9]*,/dev/pts/N,g" "$out/stdout"
	status=$(cat "$out/status")
	rm -rf "$out"
	exit "$status"')

# Prefix that runs a command with its standard output on /dev/full, where
# every write fails with ENOSPC: a report that cannot be written.
TO_DEV_FULL=(bash -c 'exec "$@" >/dev/full' to_dev_full)
# What a program says on standard error when its standard output is /dev/full.
write_error()
{
	printf '%s: write error on standard output: No space left on device\\n' "$1"
}

# Prefix that runs a command as nobody, without any privilege.
AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)

# can_run_as_nobody: whether AS_NOBODY works here, tried rather than
# assumed from setpriv being installed (a kernel or container may refuse the
# change of user even to root).
can_run_as_nobody()
{
	"${AS_NOBODY[@]}" true >/dev/null 2>&1
}

# require_blkio_throttle BLKIO: the cgroup v1 block I/O controller mounted
# at BLKIO takes a group of our own, a throttle on a block device and a
# process, tried in a group made and removed here ([ -w ] on its files is
# true for root whatever the controller allows).
require_blkio_throttle()
{
	local blkio=$1 group device
	group=$(mktemp -d "$blkio/requirement.XXXXXX" 2>/dev/null) ||
		skip "needs the cgroup v1 block I/O controller at $blkio (cannot make a group there)"
	device=$(cat /sys/block/*/dev 2>/dev/null | head -n 1)
	if ! { [ -n "$device" ] &&
		echo "$device 1048576" >"$group/blkio.throttle.write_bps_device" &&
		sh -c 'echo $$ >"$1/cgroup.procs"' sh "$group"; } 2>/dev/null; then
		rmdir "$group"
		skip "needs the cgroup v1 block I/O controller at $blkio (it refuses a throttle or a process)"
	fi
	rmdir "$group"
}

# Ends the script: lists what was not run, and clears the failing exit
# status unless a check failed or, under CI=true, a scenario that is not
# inherently impossible here was not run.
finish()
{
	local reason missing=0
	finished=1
	echo "$((checks - failures)) passed, $failures failed, ${#not_run_reasons[@]} not run"
	for reason in "${not_run_reasons[@]}"; do
		echo "  not run, $reason"
		case $reason in
		missing:*) missing=$((missing + 1)) ;;
		esac
	done
	# Set here whatever the script did with a variable named status.
	status=1
	if [ "${CI:-}" = true ] && [ "$missing" != 0 ]; then
		echo "FAIL: under CI every scenario must run; $missing did not"
	elif [ "$failures" = 0 ]; then
		status=0
	fi
	exit
}

# browse URL ARG...: headless Chromium on URL with a profile of its own and
# no network (the flags keep it from reaching out at start), with ARG...
# (--dump-dom, --screenshot=FILE); its log, console messages included,
# appended to $scratch/chromium.log.
browse()
{
	local url=$1 profile
	shift
	profile=$(mktemp -d "$scratch/profile.XXXXXX")
	timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
		--disable-background-networking --disable-component-update --disable-sync \
		--user-data-dir="$profile" --enable-logging=stderr --v=0 "$@" "$url" 2>>"$scratch/chromium.log"
}

# refuses_direct_io PATH: whether opening PATH with O_DIRECT fails with
# EINVAL, as the tool's first open would (a probe of the file system, made
# with dd; a file it creates is removed again unless PATH existed).
refuses_direct_io()
{
	local existed=0 error
	[ -e "$1" ] && existed=1
	error=$(dd if=/dev/null of="$1" oflag=direct conv=notrunc count=0 status=none 2>&1)
	[ $existed = 1 ] || rm -f "$1"
	case $error in
	'') return 1 ;;
	*'Invalid argument'*) return 0 ;;
	*)
		echo "  direct I/O probe on $1 failed otherwise: $error"
		return 1
		;;
	esac
}

# retry_message PATH: what the tool prints (no line end) before it opens
# PATH again without O_DIRECT.
retry_message()
{
	printf "start_tests: retry opening '%s' without O_DIRECT" "$1"
}

# retry_text PATH: the retry message where the file system refuses O_DIRECT,
# and nothing elsewhere.
retry_text()
{
	refuses_direct_io "$1" && retry_message "$1"
}
