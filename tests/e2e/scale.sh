# Runs past 4 GiB, where a 32-bit offset, count or size would wrap: a bounded
# run of 4200 MB on the disk that holds the scratch folder, and a fill-mode
# run on a 4500 MiB ext4 image. Every byte, including those beyond the
# 4 GiB boundary, is checked against the reference writer.
. "$(dirname "$0")/lib.sh"

require_root "loop-mounted ext4 and the cache drop"
require_command mkfs.ext4 "the fill-mode run on ext4"
RUN_TIME_LIMIT=${SCALE_TIME_LIMIT:-600}

needed_mib=9500
free_mib=$(($(df --output=avail -k "$scratch" | tail -1) / 1024))
[ "$free_mib" -ge $needed_mib ] ||
	skip "needs $needed_mib MiB free beside $scratch, has $free_mib MiB"

FOUR_GIB=$((4096 * MIB))

file="$scratch/bounded"
expect "bounded 4200 MB" 0 "$(bounded_head 4200)$PASS" "$FILL_VERIFY" "$file" 4200
check "bounded 4200 MB wrote nothing more" file_size_is "$file" $((4200 * MIB))
check "bounded 4200 MB holds the pattern, beyond 4 GiB too" same_as_reference "$file" $((4200 * MIB))
rm -f "$file"

ext4="$scratch/ext4"
mount_ext4 "$ext4" 4500
file="$ext4/fill"
expect "fill mode on a 4500 MiB ext4" 0 "$FILL_HEAD$FULL$PASS" "$FILL_VERIFY" "$file" 0
size=$(stat -c %s "$file")
echo "  the fill wrote $size bytes"
check "fill mode wrote past 4 GiB, in whole chunks" \
	test "$size" -gt $FOUR_GIB -a $((size % (4 * MIB))) = 0
check "fill mode holds the pattern, beyond 4 GiB too" same_as_reference "$file" "$size"

finish
