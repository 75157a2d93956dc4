# Character devices as the test file: storage that is always full, storage
# that keeps nothing, storage that returns zeros. All three refuse direct
# I/O, so every run shows the fallback message.
. "$(dirname "$0")/lib.sh"

retry() { echo "start_tests: retry opening '$1' without O_DIRECT"; }

# /dev/full: the first write fails with ENOSPC; nothing to verify.
expect "/dev/full: bounded" 0 "$(bounded_head 8)$(retry /dev/full)File system full\\n$DROP$PASS" \
	"$FILL_VERIFY" /dev/full 8

# /dev/null takes every write and reads back nothing: the read-back must
# end at the first read that returns 0, with a failure, not loop.
expect "/dev/null: data that never comes back fails" 255 \
	"$(bounded_head 8)$(retry /dev/null)${DROP}Read back failed to match\\n$FAIL" \
	"$FILL_VERIFY" /dev/null 8

# /dev/zero reads back zeros: the listing shows the first eleven bytes of the
# pattern that are not zero, then says there are more.
zero_listing()
{
	local index=0 listed=0 byte
	for byte in $("$PATTERN_REFERENCE" 64 | od -An -v -tu1); do
		if [ "$byte" != 0 ]; then
			if [ "$byte" -ge 128 ]; then
				printf 'Original 0xffffff%02x ReadBack 0x0 index %d\\n' "$byte" $index
			else
				printf 'Original 0x%x ReadBack 0x0 index %d\\n' "$byte" $index
			fi
			listed=$((listed + 1))
			[ $listed -gt 10 ] && break
		fi
		index=$((index + 1))
	done
	printf 'More than 10 differences'
}
expect "/dev/zero: zeros instead of the pattern fail with a listing" 255 \
	"$(bounded_head 1)$(retry /dev/zero)$DROP$(zero_listing)Read back failed to match\\n$FAIL" \
	"$FILL_VERIFY" /dev/zero 1

finish
