# What a user meets on each file system of file_system_table.sh (ext4, xfs,
# btrfs, FAT, tmpfs), beyond the matrix's runs: bounded runs of a partial
# block, a whole and a partial one and two whole ones; an existing longer
# file; new files under several umasks; a run without root; a bounded run
# past the capacity, which must store what dd stores; fill mode on a file
# system that is already full. Then ramfs, which refuses direct I/O. Checks
# the exact output (with the O_DIRECT fallback message wherever a probe
# finds direct I/O refused), the exit status and the bytes left in the file.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/file_system_table.sh"

require_fixture_tools
requirements_done

# has_mode FILE MODE: FILE's permission bits are MODE (octal, as stat shows).
has_mode()
{
	local mode
	mode=$(stat -c %a "$1")
	[ "$mode" = "$2" ] || {
		echo "  $1 has mode $mode, expected $2"
		return 1
	}
}

while next_row; do
	# A raw device has no files, modes or free space of its own.
	[ "$fs_driver" = device ] && continue
	fresh_fixture files
	dir=$FIXTURE_DIR
	# FAT has no permissions to change (fusefat lets everyone in).
	[ "$fs_driver" = fusefat ] || chmod 1777 "$dir"

	# Bounded runs: one partial block, a whole and a partial one, two whole
	# ones; nothing written beyond.
	for megabytes in 1 6 8; do
		file="$dir/bounded.$megabytes"
		expect "$name: bounded $megabytes MB" 0 \
			"$(bounded_head $megabytes)$(retry_text "$file")$DROP$PASS" \
			"$FILL_VERIFY" "$file" $megabytes
		check "$name: bounded $megabytes MB wrote the pattern" \
			same_as_reference "$file" $((megabytes * MIB))
		check "$name: bounded $megabytes MB wrote nothing more" \
			file_size_is "$file" $((megabytes * MIB))
		rm -f "$file"
	done

	# An existing longer file is overwritten from offset 0 and keeps its
	# tail.
	file="$dir/longer"
	head -c $((9 * MIB)) /dev/urandom >"$scratch/longer.before"
	cp "$scratch/longer.before" "$file"
	expect "$name: bounded run over a longer file" 0 \
		"$(bounded_head 6)$(retry_text "$file")$DROP$PASS" "$FILL_VERIFY" "$file" 6
	check "$name: longer file keeps its size" file_size_is "$file" $((9 * MIB))
	check "$name: longer file starts with the pattern" same_as_reference "$file" $((6 * MIB))
	check "$name: longer file keeps its tail" cmp -i $((6 * MIB)) "$file" "$scratch/longer.before"
	rm -f "$file"

	# A new file gets 0666 less the umask, where the file system keeps
	# modes.
	for case in 022:644 027:640 077:600 000:666; do
		mask=${case%%:*} mode=${case##*:}
		file="$dir/mode.$mask"
		expect "$name: new file under umask $mask" 0 \
			"$(bounded_head 1)$(retry_text "$file")$DROP$PASS" \
			bash -c 'umask "$1" && exec "$0" "$2" 1' "$FILL_VERIFY" "$mask" "$file"
		[ "$fs_driver" = fusefat ] ||
			check "$name: umask $mask gives mode $mode" has_mode "$file" "$mode"
		rm -f "$file"
	done
	[ "$fs_driver" = fusefat ] &&
		not_run --inherent "$name: the modes of new files (FAT keeps no permissions: fusefat shows every file as 0700)"

	# Without root the cache drop is refused, and the run still completes.
	if can_run_as_nobody; then
		file="$dir/unprivileged"
		expect "$name: unprivileged run" 0 \
			"$(bounded_head 8)$(retry_text "$file")$UNPRIVILEGED_DROP$PASS" \
			"${AS_NOBODY[@]}" "$FILL_VERIFY" "$file" 8
		check "$name: unprivileged run wrote the pattern" same_as_reference "$file" $((8 * MIB))
		rm -f "$file"
	else
		not_run "$name: unprivileged run (needs setpriv, and a kernel that lets root become nobody)"
	fi
	release_fixture

	# Bounded past the capacity: the run ends as fill mode does where the
	# space ends (a direct write that fails whole or comes back short, then
	# ENOSPC, or the FAT driver's EPERM), and what was written is verified.
	# Then, with the rest of the space taken, fill mode on a file made
	# before writes nothing.
	fill_ending
	dd_capacity
	fresh_fixture full
	touch "$FIXTURE_DIR/on_full"
	file=$TEST_PATH
	megabytes=$((2 * fs_mib))
	expect "$name: bounded $megabytes MB on $fs_mib MiB" "$fill_status" \
		"$(bounded_head $megabytes)$(retry_text "$file")$fill_text" "$FILL_VERIFY" "$file" $megabytes
	size=$(stat -c %s "$file")
	stored_like_dd "$name: bounded past capacity" "$size"
	check "$name: bounded past capacity wrote the pattern" same_as_reference "$file" "$size"
	dd if=/dev/zero of="$FIXTURE_DIR/filler" bs=4k status=none 2>/dev/null
	sync -f "$FIXTURE_DIR"
	file="$FIXTURE_DIR/on_full"
	expect "$name: fill mode on a full file system" "$fill_status" \
		"$FILL_HEAD$(retry_text "$file")$fill_text" "$FILL_VERIFY" "$file" 0
	check "$name: nothing written on a full file system" file_size_is "$file" 0
	release_fixture
done

# ramfs refuses O_DIRECT: the fallback message has no line end.
ramfs="$scratch/ramfs"
mount_ramfs "$ramfs"
expect "ramfs: O_DSYNC fallback" 0 \
	"$(bounded_head 6)$(retry_message "$ramfs/file")$DROP$PASS" \
	"$FILL_VERIFY" "$ramfs/file" 6
check "ramfs: fallback wrote the pattern" same_as_reference "$ramfs/file" $((6 * MIB))

finish
