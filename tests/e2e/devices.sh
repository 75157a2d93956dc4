# Character devices as the test file: storage that is always full, storage
# that keeps nothing, storage that returns zeros. All three refuse direct
# I/O, so every run shows the fallback message.
. "$(dirname "$0")/lib.sh"

# /dev/full: the first write fails with ENOSPC; nothing to verify.
expect "/dev/full: bounded" 0 "$(bounded_head 8)$(retry_message /dev/full)$FULL$DROP$PASS" \
	"$FILL_VERIFY" /dev/full 8

# /dev/null takes every write and reads back nothing: the read-back must
# end at the first read that returns 0, with a failure, not loop.
expect "/dev/null: data that never comes back fails" 255 \
	"$(bounded_head 8)$(retry_message /dev/null)$DROP$MISMATCH$FAIL" \
	"$FILL_VERIFY" /dev/null 8

# /dev/zero reads back zeros: the listing shows the first eleven bytes of the
# pattern that are not zero, then says there are more.
expect "/dev/zero: zeros instead of the pattern fail with a listing" 255 \
	"$(bounded_head 1)$(retry_message /dev/zero)$DROP$(difference_listing 0 64 zero)$MISMATCH$FAIL" \
	"$FILL_VERIFY" /dev/zero 1

finish
