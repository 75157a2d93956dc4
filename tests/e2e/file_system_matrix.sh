# The tool on each file system of the table in file_system_table.sh and on a
# raw loop device: a bounded run and a fill-mode run, each on a fresh copy of
# the same formatted image. Checks the exact output (with the O_DIRECT
# fallback message wherever a probe finds direct I/O refused), the exit
# status and the bytes left behind.
#
# Fill mode must stop exactly where a plain writer stops: dd, making the same
# 4 MiB writes into another copy of the same image until its first error,
# gives the number of bytes that the tool's file must have.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/file_system_table.sh"

require_fixture_tools
requirements_done

while next_row; do
	# Bounded: a whole block and a partial one, nothing written beyond.
	fresh_fixture bounded
	expect "$name: bounded 6 MB" 0 "$(bounded_head 6)$(retry_text "$TEST_PATH")$DROP$PASS" \
		"$FILL_VERIFY" "$TEST_PATH" 6
	check "$name: bounded run wrote the pattern" same_as_reference "$TEST_PATH" $((6 * MIB))
	if [ -b "$TEST_PATH" ]; then
		rest=$(($(size_of "$TEST_PATH") - 6 * MIB))
		check "$name: bounded run left the rest of the device as it was" \
			cmp -n $rest -i $((6 * MIB)):0 "$TEST_PATH" /dev/zero
	else
		check "$name: bounded run wrote nothing more" file_size_is "$TEST_PATH" $((6 * MIB))
	fi
	release_fixture

	# Fill mode on a fresh copy. On a device it writes up to the device's
	# end; on a file system it stores what dd stores on another copy.
	[ "$fs_driver" = device ] || dd_capacity
	fresh_fixture fill
	fill_ending
	expect "$name: fill mode" "$fill_status" "$FILL_HEAD$(retry_text "$TEST_PATH")$fill_text" \
		"$FILL_VERIFY" "$TEST_PATH" 0
	size=$(size_of "$TEST_PATH")
	if [ "$fs_driver" != device ]; then
		stored_like_dd "$name: fill mode" "$size"
	fi
	check "$name: fill mode wrote the pattern to the end" same_as_reference "$TEST_PATH" "$size"
	release_fixture
done

finish
