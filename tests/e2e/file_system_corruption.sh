# Bytes that change on the storage below a file system between the tool's
# write phase and its read-back must fail the run. strace stops the tool
# when its read-back rewinds the file (its second lseek); the bytes are
# overwritten with direct I/O in the image file under the loop device that
# holds the file system (or that is itself the test path); then the tool
# goes on: it drops the cache, reads with O_DIRECT and must list exactly
# those bytes, or report the failed read where the file system checks its
# data (btrfs). The FAT driver (fusefat) reads the device through the page
# cache, so on vfat the run also fails to see the change unless the tool's
# cache drop works.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/file_system_table.sh"

: "${FIND_SECTOR:?FIND_SECTOR must name the find_sector binary}"
require_strace "stopping the tool before its read-back"
require_fixture_tools
requirements_done

# The run: three chunks; three bytes changed in the middle of the second.
MEGABYTES=12
OFFSET=$((5 * MIB + 13))
COUNT=3
FLIP=0x5a

# stream_bytes FROM COUNT: the reference stream's bytes FROM..FROM+COUNT-1,
# as decimal numbers.
stream_bytes()
{
	reference_bytes "$1" "$2" | od -An -v -tu1
}

# changed_block AT: writes the 4 KiB block of the image at byte AT, read
# with direct I/O, to $scratch/changed, with the bytes at DEVICE_OFFSET..
# DEVICE_OFFSET+COUNT-1 of the image set to the stream's bytes at OFFSET..
# OFFSET+COUNT-1 changed (XOR FLIP).
changed_block()
{
	dd if="$IMAGE" of="$scratch/changed" bs=4096 skip=$(($1 / 4096)) count=1 \
		iflag=direct status=none || return 1
	local at=$((device_offset - $1)) byte
	for byte in $(stream_bytes $OFFSET $COUNT); do
		# shellcheck disable=SC2059 # the format is the byte's escape
		printf "\\x$(printf %02x $((byte ^ FLIP)))" |
			dd of="$scratch/changed" bs=1 seek=$at conv=notrunc status=none
		at=$((at + 1))
	done
}

# change_bytes_below: overwrites the bytes at OFFSET..OFFSET+COUNT-1 of the
# test file below the selected row's file system or device: the file's
# 512-byte sector that holds them is found on the loop device by its
# content, and the 4 KiB block of the loop device's image file around it is
# rewritten with direct I/O. (The image, not the loop device: the kernel
# refuses writes to a device that a file system has mounted.)
change_bytes_below()
{
	local sector=$((OFFSET / 512 * 512)) found block
	"$PATTERN_REFERENCE" $((sector + 512)) | tail -c 512 >"$scratch/sector"
	found=$(dd if="$DEVICE" bs=1M iflag=direct status=none | "$FIND_SECTOR" "$scratch/sector")
	if [ "$(echo "$found" | wc -w)" != 1 ]; then
		echo "  the sector at file offset $sector is on the device at: ${found:-nowhere}"
		return 1
	fi
	device_offset=$((found + OFFSET - sector))
	block=$((device_offset / 4096 * 4096))
	changed_block $block &&
		dd if="$scratch/changed" of="$IMAGE" bs=4096 seek=$((block / 4096)) \
			oflag=direct conv=notrunc status=none
}

# corrupt_when_stopped TRACE: waits until strace reports the tool stopped
# (in TRACE), changes the bytes below and lets the tool go on. Returns
# whether the bytes were changed.
corrupt_when_stopped()
{
	local trace=$1 pid='' tries changed=1
	for ((tries = 0; tries < 600; tries++)); do
		pid=$(awk '/--- stopped by SIGSTOP ---/ { print $1 }' "$trace" 2>/dev/null)
		[ -n "$pid" ] && break
		sleep 0.1
	done
	if [ -z "$pid" ]; then
		echo "  the tool never stopped before its read-back"
		return 1
	fi
	change_bytes_below && changed=0
	kill -CONT "$pid"
	return $changed
}

while next_row; do
	case $fs_corruption in
	listing) after="$(difference_listing $OFFSET $COUNT xor:$FLIP)$MISMATCH" ;;
	read_error) after=$MISMATCH ;;
	none)
		not_run --inherent "corrupted run on $name: there is no device below it"
		continue
		;;
	esac

	fresh_fixture corrupted
	trace="$scratch/$name.trace"
	: >"$trace"
	corrupt_when_stopped "$trace" &
	corrupter=$!
	expect "$name: bytes changed on the storage below fail the read-back" 255 \
		"$(bounded_head $MEGABYTES)$(retry_text "$TEST_PATH")$DROP$after$FAIL" \
		strace -f -qq -o "$trace" -P "$TEST_PATH" \
		-e trace=lseek -e inject=lseek:signal=SIGSTOP:when=2 \
		"$FILL_VERIFY" "$TEST_PATH" $MEGABYTES
	check "$name: the bytes were changed while the tool was stopped" wait $corrupter
	release_fixture
done

finish
