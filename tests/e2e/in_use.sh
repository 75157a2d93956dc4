# Storage in use is refused at the open, before anything is written. A loop
# device of our own with a partition table: partition 1 holds a mounted ext4,
# partition 2 is an active swap area, partition 3 is unused. The tool opens a
# block device exclusively, so the kernel refuses the whole disk (it holds a
# mounted partition), the mounted partition and the swap area with EBUSY,
# and the run ends as a failed open. For each refused target: the exact
# output and exit status, the open that strace saw refused, no write call on
# anything but standard output, and the device's bytes unchanged. The unused
# partition is tested as any device is.
#
# There is no udev here: partx adds the partitions, and their nodes are made
# with mknod in the test's own folder from /proc/partitions.
. "$(dirname "$0")/lib.sh"

require_root "loop devices, mounts, swap areas"
for command in sfdisk partx mkfs.ext4 e2fsck mkswap swapon swapoff fsfreeze; do
	require_command $command "a disk with a mounted partition and a swap area"
done
require_strace "showing that nothing was written to a refused device"
requirements_done

# The swap area is turned off and the file system unmounted before the
# partitions are taken off the disk (which a detach does not do): the loop
# device is left as it was found.
swaps=()
disk=''
release_disk()
{
	local i
	for i in "${swaps[@]}"; do swapoff "$i"; done
	mountpoint -q "$scratch/mnt" && unmount "$scratch/mnt"
	[ -n "$disk" ] && partx -d "$disk" 2>/dev/null
}
before_cleanup+=(release_disk)

# The disk: 64 MiB, three partitions.
new_image "$scratch/disk.img" 64 || exit 1
printf 'label: dos\n,16M,L\n,16M,S\n,,L\n' | sfdisk -q "$scratch/disk.img" ||
	skip "sfdisk cannot write a partition table"
attach_loop "$scratch/disk.img"
disk=$LOOP
# (partitions left over from an earlier user of this loop device go first)
partx -d "$disk" 2>/dev/null
partx -a "$disk" 2>/dev/null
name=${disk#/dev/}
for number in 1 2 3; do
	numbers=$(awk -v part="${name}p$number" '$4 == part { print $1, $2 }' /proc/partitions)
	[ -n "$numbers" ] || skip "the kernel shows no partition $number of $disk"
	mknod "$scratch/p$number" b $numbers || exit 1
done

# Lazy initialisation off: the mounted file system must not write in the
# background while its bytes are compared.
mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 "$scratch/p1" || exit 1
mount_at "$scratch/mnt" mount "$scratch/p1" "$scratch/mnt"
mkswap -q "$scratch/p2" >/dev/null || exit 1
chmod 600 "$scratch/p2"
swapon "$scratch/p2" || skip "swapon refused $scratch/p2"
swaps+=("$scratch/p2")
# Frozen while the devices' bytes are compared: a mounted ext4 still writes
# its superblock and journal now and then, which made the whole disk's
# checksum differ about one run in three.
thaw() { fsfreeze -u "$scratch/mnt" 2>/dev/null || true; }
before_cleanup+=(thaw)
fsfreeze -f "$scratch/mnt" || exit 1

# checksum DEVICE: of the bytes on the device, read past the page cache.
checksum()
{
	dd if="$1" iflag=direct bs=1M status=none | md5sum
}

# nothing_written TRACE: the trace shows no write call but to standard output
# and standard error.
nothing_written()
{
	! grep -E '^(write|pwrite64|writev|pwritev|pwritev2)\(([03-9]|[0-9][0-9]+),' "$1"
}

# case | device | the diagnostic on standard error
refusals=(
	"the whole disk under a mounted partition|$disk|'$disk' holds $scratch/p1, which is mounted on $scratch/mnt: unmount it first"
	"a mounted partition|$scratch/p1|'$scratch/p1' is mounted on $scratch/mnt: unmount it first"
	"an active swap area|$scratch/p2|'$scratch/p2' is an active swap area: run swapoff on it first"
)
for row in "${refusals[@]}"; do
	IFS='|' read -r case_name device said <<<"$row"
	before=$(checksum "$device")
	trace="$scratch/trace"
	expect_both "$case_name: refused" 255 \
		"$(bounded_head 8)start_tests: error 16 opening file descriptor for '$device'Failed to open file $device\\n$FAIL" \
		"fill_verify: $said\\n" \
		strace -qq -o "$trace" -e trace=openat,write,pwrite64,writev,pwritev,pwritev2 \
		"$FILL_VERIFY" "$device" 8
	check "$case_name: the exclusive open was refused with EBUSY" \
		grep -q "^openat(AT_FDCWD, \"$device\", O_RDWR|O_EXCL|O_DIRECT) = -1 EBUSY" "$trace"
	check "$case_name: nothing was written" nothing_written "$trace"
	check "$case_name: the device's bytes are unchanged" test "$(checksum "$device")" = "$before"
done
thaw
unmount "$scratch/mnt"
check "the file system of the mounted partition is intact" logged "$scratch/fsck.log" \
	e2fsck -fn "$scratch/p1"

# One layer down, where the exclusive open sees nothing: a loop device does
# not claim the device it is backed by. A 16 MiB loop device with a second
# one stacked on it that holds a mounted ext4; and the unused partition with
# a loop device over it. Each is refused with what uses it, before anything
# is written, and the stacked file system stays intact.
new_image "$scratch/base.img" 16 || exit 1
attach_loop "$scratch/base.img"
base=$LOOP
attach_loop "$base"
stacked=$LOOP
mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 "$stacked" || exit 1
mount_at "$scratch/stacked" mount "$stacked" "$scratch/stacked"
attach_loop "$scratch/p3"
over_p3=$LOOP
in_use=(
	"a loop device with a mounted loop device stacked on it|$base|${base#/dev/} is the backing device of ${stacked#/dev/}"
	"a partition with a loop device over it|$scratch/p3|${name}p3 is the backing device of ${over_p3#/dev/}"
)
for row in "${in_use[@]}"; do
	IFS='|' read -r case_name device user <<<"$row"
	before=$(checksum "$device")
	trace="$scratch/trace"
	expect_both "$case_name: refused" 255 \
		"$(bounded_head 8)start_tests: '$device' is in use: $user\nFailed to open file $device\n$FAIL" \
		"fill_verify: '$device' is in use one layer down ($user): detach or stop that user first\n" \
		strace -qq -o "$trace" -e trace=openat,write,pwrite64,writev,pwritev,pwritev2 \
		"$FILL_VERIFY" "$device" 8
	check "$case_name: nothing was written" nothing_written "$trace"
	check "$case_name: the device's bytes are unchanged" test "$(checksum "$device")" = "$before"
done
unmount "$scratch/stacked"
check "the file system of the stacked loop device is intact" logged "$scratch/fsck.stacked.log" \
	e2fsck -fn "$stacked"
detach_loop "$over_p3"

# A partition nobody uses, on the same disk, is tested.
expect "an unused partition beside them is tested" 0 "$(bounded_head 8)$DROP$PASS" \
	"$FILL_VERIFY" "$scratch/p3" 8
check "the unused partition holds the pattern" same_as_reference "$scratch/p3" $((8 * MIB))

finish
