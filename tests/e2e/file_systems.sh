# Runs on real file systems: ext4 on a loop device (direct I/O, ENOSPC that
# fails a write whole), a small tmpfs (short write at ENOSPC), ramfs (no
# direct I/O: the O_DSYNC fallback). Checks the exact output, the exit
# status and the bytes left in the file.
. "$(dirname "$0")/lib.sh"

require_root "mounting file systems"

ext4="$scratch/ext4"
mount_ext4 "$ext4" 64

# Bounded runs: one partial block, a whole and a partial one, two whole ones.
for megabytes in 1 6 8; do
	file="$ext4/bounded.$megabytes"
	expect "ext4: bounded $megabytes MB" 0 "$(bounded_head $megabytes)$PASS" \
		"$FILL_VERIFY" "$file" $megabytes
	check "ext4: bounded $megabytes MB wrote the pattern" same_as_reference "$file" $((megabytes * MIB))
	check "ext4: bounded $megabytes MB wrote nothing more" file_size_is "$file" $((megabytes * MIB))
done

# An existing longer file is overwritten from offset 0 and keeps its tail.
file="$ext4/longer"
head -c $((12 * MIB)) /dev/urandom >"$file"
cp "$file" "$scratch/longer.before"
expect "ext4: bounded run over a longer file" 0 "$(bounded_head 8)$PASS" "$FILL_VERIFY" "$file" 8
check "ext4: longer file keeps its size" file_size_is "$file" $((12 * MIB))
check "ext4: longer file starts with the pattern" same_as_reference "$file" $((8 * MIB))
check "ext4: longer file keeps its tail" \
	cmp -i $((8 * MIB)) "$file" "$scratch/longer.before"
rm -f "$file" "$ext4"/bounded.*

# A new file gets 0666 less the umask.
for case in 022:644 027:640 077:600 000:666; do
	mask=${case%%:*} mode=${case##*:}
	file="$ext4/mode.$mask"
	expect "ext4: new file under umask $mask" 0 "$(bounded_head 1)$PASS" \
		bash -c 'umask "$1" && exec "$0" "$2" 1' "$FILL_VERIFY" "$mask" "$file"
	check "ext4: umask $mask gives mode $mode" test "$(stat -c %a "$file")" = "$mode"
	rm -f "$file"
done

# Without root the cache drop is refused, and the run still completes.
if command -v setpriv >/dev/null; then
	file="$ext4/unprivileged"
	expect "ext4: unprivileged run" 0 "$(bounded_head 8)$UNPRIVILEGED_DROP$PASS" \
		"${AS_NOBODY[@]}" "$FILL_VERIFY" "$file" 8
	check "ext4: unprivileged run wrote the pattern" same_as_reference "$file" $((8 * MIB))
	rm -f "$file"
else
	not_run "unprivileged run (needs setpriv)"
fi

# Bounded past the free space: the last direct write fails whole with
# ENOSPC, and everything written before it is verified.
file="$ext4/past_capacity"
expect "ext4: bounded 100 MB on a 64 MiB file system" 0 \
	"$(bounded_head 100)File system full\\n$PASS" "$FILL_VERIFY" "$file" 100
size=$(stat -c %s "$file")
check "ext4: bounded past capacity wrote whole chunks" \
	test "$size" -gt 0 -a $((size % (4 * MIB))) = 0 -a "$size" -lt $((64 * MIB))
check "ext4: bounded past capacity wrote the pattern" same_as_reference "$file" "$size"
rm -f "$file"

# Fill mode until the file system is full, then once more on the full one.
file="$ext4/fill"
expect "ext4: fill mode" 0 "${FILL_HEAD}File system full\\n$PASS" "$FILL_VERIFY" "$file" 0
size=$(stat -c %s "$file")
check "ext4: fill mode wrote whole chunks" test "$size" -gt $((32 * MIB)) -a $((size % (4 * MIB))) = 0
check "ext4: fill mode wrote the pattern" same_as_reference "$file" "$size"
# Leave less than one chunk free, so that the next write fails at once.
head -c $((3 * MIB)) /dev/zero >"$ext4/filler" 2>/dev/null
expect "ext4: fill mode on a full file system" 0 "${FILL_HEAD}File system full\\n$PASS" \
	"$FILL_VERIFY" "$ext4/on_full" 0
check "ext4: nothing written on a full file system" file_size_is "$ext4/on_full" 0

# tmpfs: the write that meets the end comes back short (4, 4, then 2 MiB),
# the next one fails with ENOSPC; the partial block is verified.
for mode in fill bounded; do
	tmpfs="$scratch/tmpfs.$mode"
	mount_tmpfs "$tmpfs" 10m
	if [ $mode = fill ]; then
		args=0 head=$FILL_HEAD
	else
		args=16 head=$(bounded_head 16)
	fi
	expect "tmpfs: $mode mode runs full" 0 "${head}File system full\\n$PASS" \
		"$FILL_VERIFY" "$tmpfs/file" $args
	check "tmpfs: $mode mode filled the file system" file_size_is "$tmpfs/file" $((10 * MIB))
	check "tmpfs: $mode mode wrote the pattern, last block cut" \
		same_as_reference "$tmpfs/file" $((10 * MIB))
done

# ramfs refuses O_DIRECT: the fallback message has no line end.
ramfs="$scratch/ramfs"
mount_ramfs "$ramfs"
expect "ramfs: O_DSYNC fallback" 0 \
	"$(bounded_head 6)$(retry_message "$ramfs/file")$PASS" \
	"$FILL_VERIFY" "$ramfs/file" 6
check "ramfs: fallback wrote the pattern" same_as_reference "$ramfs/file" $((6 * MIB))

finish
