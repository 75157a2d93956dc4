# shellcheck disable=SC2034,SC2154 # sourced: its variables are the sourcing script's, scratch is lib.sh's
# The file systems and devices the matrix scripts run the tool on, and fresh
# fixtures of each. Sourced after lib.sh.
#
# Columns:
#   name        what the tool runs on
#   MiB         size of the image, tmpfs or device
#   driver      kernel: mkfs image on a loop device, mounted by the kernel
#               fusefat: the same, mounted with the user-space FAT driver
#               (this kernel has no vfat driver and loads no modules)
#               tmpfs: a tmpfs of that size
#               device: the loop device itself is the test path
#   last        how fill mode's last write meets the end: whole (a direct
#               write that does not fit fails whole with ENOSPC, so the
#               file is a whole number of 4 MiB chunks) or short (the write
#               that reaches the end returns a short count)
#   fill_end    the error of the first write that stores nothing: ENOSPC,
#               or EPERM where the driver reports a full FAT so
#   corruption  what bytes changed on the device below make the read-back
#               print: listing (the difference lines), read_error (a failed
#               read, as btrfs's checksums turn it), none (no device below)
#   mkfs        the command that formats the image (the rest of the line)
FILE_SYSTEMS=(
	"ext4  64  kernel  whole ENOSPC listing    mkfs.ext4 -q -F"
	"xfs   300 kernel  whole ENOSPC listing    mkfs.xfs -q -f"
	"btrfs 128 kernel  short ENOSPC read_error mkfs.btrfs -q -f"
	"vfat  64  fusefat short EPERM  listing    mkfs.vfat"
	"tmpfs 10  tmpfs   short ENOSPC none"
	"raw   42  device  short ENOSPC listing"
)

# require_fixture_tools: skips unless every tool the table needs is here.
require_fixture_tools()
{
	require_root "loop devices and mounts"
	local tool
	for tool in losetup mkfs.ext4 mkfs.xfs mkfs.btrfs mkfs.vfat fusefat; do
		require_command $tool "the file system matrix"
	done
	[ -c /dev/fuse ] || skip "needs /dev/fuse (vfat images through fusefat)"
	grep -qw xfs /proc/filesystems || skip "the kernel has no xfs"
	grep -qw btrfs /proc/filesystems || skip "the kernel has no btrfs"
}

# select_row ROW: sets fs_name, fs_mib, fs_driver, fs_last, fs_fill_end,
# fs_corruption and fs_mkfs (an array, empty for tmpfs and the device) from
# a line of the table, and formats the row's pristine image, of which every
# fixture of the row is a copy.
select_row()
{
	local mkfs
	read -r fs_name fs_mib fs_driver fs_last fs_fill_end fs_corruption mkfs <<<"$1"
	read -r -a fs_mkfs <<<"$mkfs"
	fs_pristine="$scratch/$fs_name.pristine.img"
	case $fs_driver in
	kernel | fusefat | device) new_image "$fs_pristine" "$fs_mib" "${fs_mkfs[@]}" ;;
	esac
}

# next_row: selects the next row of the table (select_row) and sets name to
# its name; a row whose image cannot be made is a failed check, and the row
# after it is taken. Returns false after the last row: while next_row; do
# ...; done runs the body once for each row.
row_index=0
next_row()
{
	local row
	while [ "$row_index" -lt ${#FILE_SYSTEMS[@]} ]; do
		row=${FILE_SYSTEMS[row_index]}
		row_index=$((row_index + 1))
		if select_row "$row"; then
			name=$fs_name
			return 0
		fi
		checks=$((checks + 1))
		fail_check "$row: cannot make its image"
	done
	return 1
}

# fill_ending: sets fill_text and fill_status, the output from the write
# that ends a run at the end of the selected row's space (after the retry
# message, if any) and the exit status.
fill_ending()
{
	case $fs_fill_end in
	ENOSPC) fill_text="$FULL$DROP$PASS" fill_status=0 ;;
	EPERM) fill_text="$(write_failed 1 "Operation not permitted")$FAIL" fill_status=255 ;;
	esac
}

# fresh_fixture TAG: a new fixture of the selected row. Sets TEST_PATH (what
# the tool is given: a file on the mounted file system, or the device),
# DEVICE (the loop device, empty for tmpfs) and IMAGE (the image file).
fresh_fixture()
{
	local dir="$scratch/$fs_name.$1"
	IMAGE='' DEVICE='' FIXTURE_DIR=''
	TEST_PATH="$dir/file"
	case $fs_driver in
	tmpfs)
		FIXTURE_DIR=$dir
		mount_tmpfs "$dir" "${fs_mib}m"
		return
		;;
	esac
	IMAGE="$scratch/$fs_name.$1.img"
	cp --sparse=always "$fs_pristine" "$IMAGE"
	attach_loop "$IMAGE"
	DEVICE=$LOOP
	case $fs_driver in
	kernel) mount_at "$dir" mount "$DEVICE" "$dir" ;;
	fusefat) mount_at "$dir" fusefat -o rw+,allow_other "$DEVICE" "$dir" ;;
	device)
		TEST_PATH=$DEVICE
		return
		;;
	esac
	FIXTURE_DIR=$dir
}

# release_fixture: unmounts and detaches the last fixture, removes its image.
release_fixture()
{
	[ -n "$FIXTURE_DIR" ] && unmount "$FIXTURE_DIR"
	[ -n "$DEVICE" ] && detach_loop "$DEVICE"
	[ -n "$IMAGE" ] && rm -f "$IMAGE"
	return 0
}

# dd_capacity: sets capacity to what dd stores in a file on a fresh fixture
# of the selected row before its first failed 4 MiB write.
dd_capacity()
{
	fresh_fixture reference
	local flag=direct
	refuses_direct_io "$TEST_PATH" && flag=dsync
	dd if=/dev/zero of="$TEST_PATH" bs=4M oflag=$flag status=none 2>/dev/null
	capacity=$(size_of "$TEST_PATH")
	release_fixture
}

# size_of PATH: the bytes of a file, or of a block device.
size_of()
{
	if [ -b "$1" ]; then
		blockdev --getsize64 "$1"
	else
		stat -c %s "$1"
	fi
}

# stored_like_dd WHAT SIZE: a run (WHAT, the check names' prefix) that met
# the end of the selected row's file system stored SIZE bytes: as many as dd
# does ($capacity, from dd_capacity), its last write ending as the row says.
stored_like_dd()
{
	echo "  $1 stored $2 bytes, dd $capacity"
	check "$1 stored what dd stores" test "$2" = "$capacity"
	case $fs_last in
	whole) check "$1: the last write failed whole" test $(($2 % (4 * MIB))) = 0 ;;
	short) check "$1: the last write came back short" test $(($2 % (4 * MIB))) != 0 ;;
	esac
}
