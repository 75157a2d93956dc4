# Shared by the end-to-end scripts: runs the real binary and compares its
# exact standard output and exit status; sets up and always tears down the
# file systems it runs on.
#
# Expected outputs are written with \n escapes (printed with printf %b), so
# that the messages without a line end show as they are.

set -u

: "${FILL_VERIFY:?FILL_VERIFY must name the fill_verify binary}"
: "${PATTERN_REFERENCE:?PATTERN_REFERENCE must name the pattern_reference binary}"

SKIP=77
RUN_TIME_LIMIT=${RUN_TIME_LIMIT:-60}
MIB=1048576

checks=0
failures=0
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
	rm -rf "$scratch"
}
trap cleanup EXIT

skip()
{
	echo "SKIP: $*"
	exit $SKIP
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

# What the cache drop prints without root (the open is refused, EACCES), and
# for the user running the tests: nothing for root.
UNPRIVILEGED_DROP='Failed to open the file to drop the page cache 13'
DROP=$UNPRIVILEGED_DROP
[ "$(id -u)" = 0 ] && DROP=''

fail_check()
{
	failures=$((failures + 1))
	echo "FAIL: $1"
}

pass_check()
{
	echo "ok: $1"
}

# run_limited COMMAND [ARG...]: runs the command under the time limit, its
# standard output and error into $scratch/stdout and $scratch/stderr.
# Returns its exit status (124 when the limit ended it).
run_limited()
{
	timeout "$RUN_TIME_LIMIT" "$@" >"$scratch/stdout" 2>"$scratch/stderr"
}

# expect NAME STATUS EXPECTED COMMAND [ARG...]
# Runs the command under a time limit and checks its exit status, its
# standard output byte for byte, and that nothing went to standard error.
expect()
{
	local name=$1 status=$2 expected=$3
	shift 3
	checks=$((checks + 1))
	printf '%b' "$expected" >"$scratch/expected"
	run_limited "$@"
	local rc=$?
	if [ "$rc" = "$status" ] && cmp -s "$scratch/expected" "$scratch/stdout" &&
		[ ! -s "$scratch/stderr" ]; then
		pass_check "$name"
		return 0
	fi
	fail_check "$name"
	echo "  exit status $rc, expected $status"
	diff -u --label expected --label actual "$scratch/expected" "$scratch/stdout" | sed 's/^/  /'
	[ -s "$scratch/stderr" ] && sed 's/^/  stderr: /' "$scratch/stderr"
	return 1
}

# check NAME COMMAND [ARG...]: a further assertion that must succeed.
# Returns the command's status, so that a script can stop where later checks
# would only repeat the failure.
check()
{
	local name=$1
	shift
	checks=$((checks + 1))
	if "$@"; then
		pass_check "$name"
		return 0
	fi
	fail_check "$name"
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
# DIR (mount, or a FUSE driver) and has DIR unmounted at exit.
mount_at()
{
	local dir=$1
	shift
	mkdir -p "$dir"
	"$@" >/dev/null 2>&1 || skip "cannot mount on $dir: $*"
	mounts+=("$dir")
}

# unmount DIR: unmounts a mount made by mount_at now.
unmount()
{
	umount "$1"
	forget mounts "$1"
}

# mount_ext4 DIR MEGABYTES: a fresh ext4 image on a loop device.
mount_ext4()
{
	require_root "loop-mounted ext4"
	require_command mkfs.ext4 "loop-mounted ext4"
	new_image "$scratch/ext4.$2.img" "$2" mkfs.ext4 -q -F || skip "mkfs.ext4 failed"
	attach_loop "$scratch/ext4.$2.img"
	mount_at "$1" mount "$LOOP" "$1"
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

# mount_fault_fs DIR OPTION...: our fault-injecting FUSE file system
# (tests/fuse/fault_fs.cpp) on DIR, with the -o options given (the faults it
# is to inject), served by a daemon in the background until the cleanup
# unmounts it and ends the daemon. The daemon's messages go to
# $scratch/fault_fs.log.
mount_fault_fs()
{
	local dir=$1 options
	shift
	[ -n "${FAULT_FS:-}" ] && [ -x "$FAULT_FS" ] ||
		skip "fault_fs was not built (needs libfuse3-dev and pkg-config)"
	[ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "needs access to /dev/fuse"
	require_command fusermount3 "mounting FUSE file systems"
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

# Prefix that runs a command as nobody, without any privilege.
AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)

# Ends the script: a failure if any check failed.
finish()
{
	echo "$((checks - failures)) passed, $failures failed"
	[ "$failures" = 0 ]
	exit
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
