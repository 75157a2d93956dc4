# Targets and counts that are not storage, or not what the tool can test:
# each run must end on its own (the time limit of `expect` catches a hang)
# with a clear message and a failure, or with the outcome of a normal run.
. "$(dirname "$0")/lib.sh"

require_root "read-only and tmpfs mounts, runs as nobody"

open_error() { echo "start_tests: error $1 opening file descriptor for '$2'Failed to open file $2\\n"; }
refused() { echo "$2\\nFailed to open file $1\\n"; }
# said SENTENCE: the diagnostic line on standard error.
said() { echo "fill_verify: $*\\n"; }

# A FIFO keeps nothing, and a 4 MiB write into it blocks for ever.
mkfifo "$scratch/fifo"
for mode in bounded fill; do
	if [ $mode = bounded ]; then head=$(bounded_head 1) count=1; else head=$FILL_HEAD count=0; fi
	expect_both "FIFO refused in $mode mode" 255 \
		"$head$(retry_message "$scratch/fifo")$(refused "$scratch/fifo" "start_tests: '$scratch/fifo' is a FIFO, not storage")$FAIL" \
		"$(said "'$scratch/fifo' is a FIFO, not storage: give a file or a block device")" \
		"$FILL_VERIFY" "$scratch/fifo" $count
done

# Character devices that never fill up: fill mode would write for ever.
for device in /dev/null /dev/zero; do
	expect_both "$device refused in fill mode" 255 \
		"$FILL_HEAD$(retry_message $device)$(refused $device "start_tests: '$device' is a character device, which fill mode cannot fill: give a number of megabytes")$FAIL" \
		"$(said "'$device' is a character device, which never fills up: give a number of megabytes instead of 0")" \
		"$FILL_VERIFY" $device 0
done

# A terminal: reading it back would wait for someone to type. `script`
# gives the run a pseudo-terminal of its own, whose number is replaced by N.
if command -v script >/dev/null; then
	pts=/dev/pts/N
	expect "a terminal" 255 \
		"$(bounded_head 1)$(retry_message $pts)$(refused $pts "start_tests: '$pts' is a terminal, not storage")$FAIL" \
		"${ON_OWN_TERMINAL[@]}" "$FILL_VERIFY" 1
else
	not_run "a terminal (needs the command script)"
fi

# A Unix socket cannot be opened at all (ENXIO): the open fails before any
# check of what the path is.
perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "$!\n"; bind($s, pack_sockaddr_un($ARGV[0])) or die "$!\n"' \
	"$scratch/socket" || exit 1
expect_both "a Unix socket" 255 "$(bounded_head 1)$(open_error 6 "$scratch/socket")$FAIL" \
	"$(said "cannot open '$scratch/socket' (No such device or address): it is a socket or a device that is not there, not storage")" \
	"$FILL_VERIFY" "$scratch/socket" 1

# Files of the kernel's pseudo file systems keep nothing, and some take
# writes without end: refused, in both modes. The sysfs file is an attribute
# of a loop device of our own, whose value the pattern is not.
new_image "$scratch/sysfs.img" 1 || exit 1
attach_loop "$scratch/sysfs.img"
sysfs_file=/sys/block/${LOOP#/dev/}/queue/read_ahead_kb
for row in "/proc/self/comm:0:proc" "/proc/self/comm:1:proc" "$sysfs_file:1:sysfs"; do
	target=${row%%:*} count=${row#*:} file_system=${row##*:}
	count=${count%:*}
	head=$FILL_HEAD
	[ "$count" = 0 ] || head=$(bounded_head "$count")
	RUN_TIME_LIMIT=10 expect_both "$target refused (${count} MB)" 255 \
		"$head$(retry_text "$target")$(refused "$target" "start_tests: '$target' is on the pseudo file system $file_system, not storage")$FAIL" \
		"$(said "'$target' is on the kernel's pseudo file system $file_system, which keeps no data: give a file on storage")" \
		"$FILL_VERIFY" "$target" "$count"
done

# A missing path in /dev (a pulled stick, a typo) names a device that is not
# there: creating it would test a file in RAM. The open fails, and nothing
# is left in /dev.
missing=/dev/fill_verify_missing.$$
no_device() { said "no such device '$1': check the name with lsblk (was it unplugged?); nothing was created"; }
expect_both "a missing device in /dev" 255 "$(bounded_head 8)$(open_error 2 "$missing")$FAIL" "$(no_device "$missing")" \
	"$FILL_VERIFY" "$missing" 8
check "nothing was created in /dev" test ! -e "$missing"
rm -f "$missing"

# The same through what leads there: a dangling symbolic link into /dev, a
# relative link to that link, a bind mount of /dev elsewhere. Each is
# resolved before the tool decides whether to create anything.
mkdir "$scratch/links" "$scratch/dev_bind"
ln -s "$missing" "$scratch/links/absolute"
ln -s absolute "$scratch/links/relative"
mount_at "$scratch/dev_bind" mount --bind /dev "$scratch/dev_bind"
for target in "$scratch/links/absolute" "$scratch/links/relative" "$scratch/dev_bind/${missing#/dev/}"; do
	expect_both "a missing device in /dev through ${target#$scratch/}" 255 \
		"$(bounded_head 4)$(open_error 2 "$target")$FAIL" "$(no_device "$target")" "$FILL_VERIFY" "$target" 4
	check "nothing was created in /dev through ${target#$scratch/}" test ! -e "$missing"
	rm -f "$missing"
done
unmount "$scratch/dev_bind"

# A container's /dev is often a tmpfs, not a devtmpfs: a missing device
# there is refused all the same (in a mount namespace of the run's own).
expect_both "a missing device in a /dev that is a tmpfs" 255 \
	"$(bounded_head 4)$(open_error 2 /dev/sdz)$FAIL" "$(no_device /dev/sdz)" \
	unshare -m sh -c 'mount -t tmpfs tmpfs /dev && { "$0" /dev/sdz 4; status=$?; [ ! -e /dev/sdz ] || echo "/dev/sdz was created"; exit $status; }' "$FILL_VERIFY"

# A block device attached read-only would open, then fail every write with
# EPERM: it is refused at the open instead, and stays as it was.
new_image "$scratch/read_only.img" 8 || exit 1
LOOP=$(losetup --find --show --read-only "$scratch/read_only.img") || skip "no free loop device"
loops+=("$LOOP")
expect_both "a read-only block device" 255 \
	"$(bounded_head 4)$(refused "$LOOP" "start_tests: '$LOOP' is a read-only block device: it takes no writes")$FAIL" \
	"$(said "'$LOOP' is a read-only block device: make it writable (blockdev --setrw, the card's lock switch) first")" \
	"$FILL_VERIFY" "$LOOP" 4
check "the read-only device is still all zeros" cmp -s "$LOOP" <(head -c $((8 * MIB)) /dev/zero)

# Opens the system refuses: each names its errno, then fails.
mkdir "$scratch/directory"
expect_both "a directory" 255 "$(bounded_head 1)$(open_error 21 "$scratch/directory")$FAIL" \
	"$(said "'$scratch/directory' is a directory (Is a directory): give a file in it, such as '$scratch/directory/fill_verify.test'")" \
	"$FILL_VERIFY" "$scratch/directory" 1

mount_tmpfs "$scratch/ro" 1m ro
expect_both "a read-only mount" 255 "$(bounded_head 1)$(open_error 30 "$scratch/ro/file")$FAIL" \
	"$(said "cannot open '$scratch/ro/file' for writing (Read-only file system): remount it read-write or choose another place")" \
	"$FILL_VERIFY" "$scratch/ro/file" 1

echo root data >"$scratch/not_yours"
chmod 644 "$scratch/not_yours"
expect_both "a file the user may not write" 255 "$(bounded_head 1)$(open_error 13 "$scratch/not_yours")$FAIL" \
	"$(said "cannot open '$scratch/not_yours' for writing (Permission denied): run as a user who may write it, with sudo for a device")" \
	"${AS_NOBODY[@]}" "$FILL_VERIFY" "$scratch/not_yours" 1
check "the refused file is unchanged" test "$(cat "$scratch/not_yours")" = "root data"

# Long paths: beyond PATH_MAX the open fails; just below it, in folders of
# 200-character names, the run works.
too_long="$scratch/$(printf 'p%.0s' {1..5000})"
expect_both "a path of 5000 characters" 255 "$(bounded_head 1)$(open_error 36 "$too_long")$FAIL" \
	"$(said "cannot open '$too_long' (File name too long): correct the path")" \
	"$FILL_VERIFY" "$too_long" 1
long="$scratch"
while [ ${#long} -lt 3700 ]; do long="$long/$(printf 'd%.0s' {1..200})"; done
mkdir -p "$long"
long="$long/file"
expect "a path of ${#long} characters" 0 "$(bounded_head 1)$PASS" "$FILL_VERIFY" "$long" 1
check "the long path holds the pattern" same_as_reference "$long" $MIB

# The largest count on a 10 MiB tmpfs: it ends when the file system is
# full (4, 4, then 2 MiB) and verifies what was written.
tmpfs="$scratch/tmpfs"
mount_tmpfs "$tmpfs" 10m
expect "the largest count on a 10 MiB tmpfs" 0 "$(bounded_head 2147483647)$FULL$PASS" \
	"$FILL_VERIFY" "$tmpfs/largest" 2147483647
check "the largest count filled the tmpfs with the pattern" same_as_reference "$tmpfs/largest" $((10 * MIB))

# What fill mode is about to fill, on standard error: a file system with its
# mount point and free space, a block device with its size.
mount_tmpfs "$scratch/fill_fs" 10m
expect_both "fill mode names the file system and its free space" 0 "$FILL_HEAD$FULL$PASS" \
	"$(said "filling the file system on $scratch/fill_fs (10.5 MB free)")" \
	"$FILL_VERIFY" "$scratch/fill_fs/fv.bin" 0
new_image "$scratch/fill_device.img" 8 || exit 1
attach_loop "$scratch/fill_device.img"
expect_both "fill mode names the block device and its size" 0 "$FILL_HEAD$FULL$PASS" \
	"$(said "filling the block device $LOOP (8.4 MB, 8388608 bytes): all its data is overwritten")" \
	"$FILL_VERIFY" "$LOOP" 0
check "the block device holds the pattern" same_as_reference "$LOOP" $((8 * MIB))

finish
