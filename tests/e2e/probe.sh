# fill_verify_probe on real block devices: loop devices (direct I/O) over
# files of the FUSE fault file system that claim 256 MiB and keep less (a wrap
# at a power of two and not, writes lost past an offset, a wrap and a limbo
# behind a drive-side cache, a chain), and over a genuine file. For each,
# the JSON report's answer and exit status, and that every byte the drive
# stores is the same after the probe as before (random bytes, compared by
# checksum). Then a probe killed with SIGKILL and undone with --undo, a
# second probe over a pending journal (more kills in probe_kill.sh), and the
# refusals: a regular file, a character device, a device
# holding a mounted file system, a device under a loop device, the journal
# on the device probed; and the command line.
. "$(dirname "$0")/lib.sh"

PROBE=${FILL_VERIFY_PROBE:-}
[ -n "$PROBE" ] && [ -x "$PROBE" ] || skip "fill_verify_probe was not built (needs nlohmann-json3-dev)"
require_root "loop devices"
require_fault_fs
require_command python3 "reading the JSON report"
require_command mkfs.ext4 "a device holding a mounted file system"
requirements_done
. "$(dirname "$0")/probe_lib.sh"


# usage: the usage text, as --help prints it.
usage()
{
	cat <<'USAGE'
usage: fill_verify_probe DEVICE [--json] [--journal FILE] [--cache-bound BYTES]
       fill_verify_probe --undo FILE
  DEVICE          the block device to probe (a whole drive or a partition)
  --json          the report as one JSON document
  --journal FILE  keep the undo journal in FILE, on another drive (default:
                  /var/lib/fill_verify/probe-NAME-SIZE.journal)
  --cache-bound BYTES
                  the largest drive cache to push the probed blocks out of,
                  in bytes, or with K, M or G (binary; default 1G)
  --undo FILE     write back the blocks kept in the journal FILE of a probe
                  that was stopped, and remove it
  --help          this text
  --version       the version
On a USB 2 stick (15 MiB/s written, 30 MiB/s read) a probe of a genuine
drive takes about 3 minutes and writes about 1 GiB, nearly all of it the push
at the cache bound (each GiB of bound: about 2.8 minutes); most fakes take
seconds and a few MiB; a fake whose cache hid its fault, about two pushes of
the cache (256 MiB: about 2 minutes).
USAGE
}

# The command line.
expect "--help" 0 "$(usage)\\n" "$PROBE" --help
expect "--version" 0 "fill_verify_probe $VERSION\\n" "$PROBE" --version
expect_error "--help with standard output on /dev/full" 2 "$(write_error fill_verify_probe)" \
	"${TO_DEV_FULL[@]}" "$PROBE" --help
bad_usage=$(usage)
for case in ':no device given' '--frobnicate:unknown option --frobnicate' \
	'--journal:a file must follow --journal' '--undo:a file must follow --undo' \
	'/dev/a /dev/b:one device only, not also /dev/b' '--undo j /dev/a:--undo takes the journal alone' \
	'--cache-bound:a number of bytes must follow --cache-bound' \
	'/dev/a --cache-bound 1M --cache-bound 2M:given twice: --cache-bound' \
	'/dev/a --cache-bound 1000:--cache-bound takes a multiple of 512 bytes up to 1 PiB, or K, M or G, not 1000' \
	'/dev/a --cache-bound 2X:--cache-bound takes a multiple of 512 bytes up to 1 PiB, or K, M or G, not 2X' \
	'/dev/a --cache-bound 2000000G:--cache-bound takes a multiple of 512 bytes up to 1 PiB, or K, M or G, not 2000000G' \
	'--undo j --cache-bound 1M:--undo takes the journal alone'; do
	args=${case%%:*} message=${case#*:}
	# shellcheck disable=SC2086 # the arguments split on purpose
	expect_error "usage: '$args'" 2 "fill_verify_probe: $message\\n$bad_usage\\n" "$PROBE" $args
done
expect_error "-- ends the options" 2 "fill_verify_probe: cannot examine '--json': 2 No such file or directory\\n" \
	"$PROBE" -- --json
touch "$scratch/regular"
head -c 4M /dev/urandom >"$scratch/regular"
regular_sum=$(sha256sum <"$scratch/regular")
only_block="only a block device (a whole drive or a partition) can be probed"
expect_error "a regular file" 2 "fill_verify_probe: '$scratch/regular' is a regular file: $only_block\\n" \
	"$PROBE" "$scratch/regular" --journal "$scratch/j"
check "the regular file is unchanged" test "$(sha256sum <"$scratch/regular")" = "$regular_sum"
expect_error "a character device" 2 "fill_verify_probe: '/dev/null' is a character device: $only_block\\n" \
	"$PROBE" /dev/null --journal "$scratch/j"
mkfifo "$scratch/fifo"
expect_error "a FIFO" 2 "fill_verify_probe: '$scratch/fifo' is a FIFO: $only_block\\n" \
	"$PROBE" "$scratch/fifo" --journal "$scratch/j"
expect_error "a missing path" 2 "fill_verify_probe: cannot examine '$scratch/none': 2 No such file or directory\\n" \
	"$PROBE" "$scratch/none" --journal "$scratch/j"
printf 'not a journal' >"$scratch/not_journal"
expect_error "--undo of a file that is no journal" 2 "fill_verify_probe: '$scratch/not_journal' is not a probe's journal\\n" \
	"$PROBE" --undo "$scratch/not_journal"
# A FIFO is no journal either: refused at once, not waited on for a writer.
mkfifo "$scratch/fifo"
expect_error "--undo of a FIFO" 2 "fill_verify_probe: '$scratch/fifo' is not a probe's journal\\n" \
	"$PROBE" --undo "$scratch/fifo"
check "no journal was left" test ! -e "$scratch/j"

LIMBO=$((150 * MIB + 20480))
new_fake wrap2 $((128 * MIB)) wrap=$((128 * MIB))
probed "wrap at a power of two" 1 "wraparound $((128 * MIB)) $((128 * MIB))" $((128 * MIB))
new_fake wrap_odd $ODD_WRAP wrap=$ODD_WRAP
probed "wrap not a power of two" 1 "wraparound $ODD_WRAP $ODD_WRAP" $ODD_WRAP
# The text report of the same drive, the time left out.
run_limited "$PROBE" "$LOOP" --journal "$scratch/journal"
text_status=$?
sectors=$(((ODD_WRAP - MIB) / 512))
same_lines "text report" "$text_status:$(sed 's/^seconds: [0-9.]*$/seconds: S/; s/bytes ([0-9.]* [KMG]iB), up to \([0-9]*\) ([0-9.]* [KMG]iB)/bytes (S), up to \1 (S)/' "$scratch/stdout")" "1:device: $LOOP
claimed: $CLAIMED bytes (256.0 MiB)
usable: $ODD_WRAP bytes (100.0 MiB)
kind: wraparound
wrap: a write at offset o lands at o mod $ODD_WRAP (100.0 MiB)
$(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
def human(n):
    units, value, unit = ["KiB", "MiB", "GiB"], n / 1024, 0
    while value >= 1024:
        value, unit = value / 1024, unit + 1
    return "%.1f %s" % (value, units[unit])
print("written: %d bytes (%s) in %d requests, cache push and write-back included" % (r["bytes_written"], human(r["bytes_written"]), r["write_requests"]))
print("read: %d bytes (%s) in %d requests" % (r["bytes_read"], human(r["bytes_read"]), r["read_requests"]))' "$scratch/wrap not a power of two.json")
$(python3 -c 'import json,sys; r = json.load(open(sys.argv[1])); print("pushed through the drive\x27s cache: %d bytes (S), up to %d (S) a push" % (r["cache_flush_bytes"], r["cache_bound_bytes"]))' "$scratch/wrap not a power of two.json")
seconds: S
restored: yes, every block written was written back and read back
partition covering only the usable bytes (printed, not run): printf 'label: dos\\nstart=2048, size=$sectors\\n' | sfdisk '$LOOP'
RESULT:FAIL"
new_fake wrap_cache $ODD_WRAP wrap=$ODD_WRAP cache=$((32 * MIB))
probed "wrap behind a 32 MiB cache" 1 "wraparound $ODD_WRAP $ODD_WRAP" $ODD_WRAP
new_fake limbo $LIMBO drop_from=$LIMBO
probed "limbo" 1 "limbo $LIMBO None" $LIMBO
new_fake limbo_cache $LIMBO drop_from=$LIMBO cache=$((32 * MIB))
probed "limbo behind a 32 MiB cache" 1 "limbo $LIMBO None" $LIMBO
CHAIN_LOST=$((130 * MIB + 28672))
new_fake chain $CHAIN_LOST wrap=$((192 * MIB)) lose_from=$CHAIN_LOST
probed "chain" 1 "chain $CHAIN_LOST $((192 * MIB))" $CHAIN_LOST

# A genuine drive: a loop device over a file of random bytes.
head -c $((64 * MIB)) /dev/urandom >"$scratch/genuine.img"
attach_direct "$scratch/genuine.img"
genuine_sum=$(sha256sum <"$scratch/genuine.img")
run_limited "$PROBE" "$LOOP" --json --journal "$scratch/journal"
same_lines "genuine: exit status and answer" "$?:$(answer "$scratch/stdout" 2>&1)" \
	"0:$VERSION genuine $((64 * MIB)) None True PASS $((64 * MIB)) True"
check "genuine: every byte is as it was" test "$(sha256sum <"$scratch/genuine.img")" = "$genuine_sum"

# Refused with nothing written: a device holding a mounted file system, the
# journal on the device probed, a device under a loop device.
new_image "$scratch/ext4.img" 64 mkfs.ext4 -q -F
attach_direct "$scratch/ext4.img"
EXT4_LOOP=$LOOP
# Read-only, so that the mount itself writes nothing to the image.
mount_at "$scratch/ext4" mount -o ro,noload "$EXT4_LOOP" "$scratch/ext4"
ext4_sum=$(sha256sum <"$scratch/ext4.img")
expect_error "a device holding a mounted file system" 2 \
	"fill_verify_probe: '$EXT4_LOOP' is in use (mounted, holding a mounted partition, a swap area or claimed otherwise): nothing was written\\n" \
	"$PROBE" "$EXT4_LOOP" --journal "$scratch/journal"
expect_error "the journal on the device probed" 2 \
	"fill_verify_probe: the journal '$scratch/ext4/journal' would be on '$EXT4_LOOP', the drive probed: give --journal a file on another drive\\n" \
	"$PROBE" "$EXT4_LOOP" --journal "$scratch/ext4/journal"
unmount "$scratch/ext4"
check "the mounted file system's image is unchanged" test "$(sha256sum <"$scratch/ext4.img")" = "$ext4_sum"
attach_direct "$EXT4_LOOP"
expect_error "a device under a loop device" 2 \
	"fill_verify_probe: '$EXT4_LOOP' is in use one layer down: $(basename "$EXT4_LOOP") is the backing device of $(basename "$LOOP"): nothing was written\\n" \
	"$PROBE" "$EXT4_LOOP" --journal "$scratch/journal"
check "the image under the loop device is unchanged" test "$(sha256sum <"$scratch/ext4.img")" = "$ext4_sum"
# A device attached read-only would fail every write: refused at the open,
# with no journal left.
attach_direct "$scratch/ext4.img" --read-only
expect_error "a read-only device" 2 \
	"fill_verify_probe: '$LOOP' is a read-only block device: it takes no writes, nothing was written\\n" \
	"$PROBE" "$LOOP" --journal "$scratch/read_only.journal"
check "no journal is left for the read-only device" test ! -e "$scratch/read_only.journal"

# Killed (SIGKILL) once its first round's blocks are in the journal, then
# undone (probe_kill.sh kills it at more points, and the undo too).
new_fake slow $ODD_WRAP wrap=$ODD_WRAP write_delay_us=1000
killed_and_undone "first round" 1

# Faults of the drive that the answer must name as they are, each block
# judged by its own read and write: writes that fail past an offset (ENOSPC
# there), reads that fail past it, one probed block that reads back with a
# byte changed or cannot be read; a card that takes no writes and already
# holds fill_verify's stream; wraps within the last MiB (the last block
# lands in the first MiB, which the probe reads and never writes). Each:
# NAME STATUS "KIND USABLE WRAP" KEPT OPTION... and the device error's line
# on standard error (its count and offset left out).
CUT=$((48 * MIB + 4096))
device_failed="fill_verify_probe: the device '\$LOOP' failed to read or write N blocks (device errors), the first a"
while IFS='|' read -r name exit_status expected kept options errors; do
	new_fake "${name// /_}" "$kept" $options
	probed "$name" "$exit_status" "$(eval echo "$expected")" "$kept"
	same_lines "$name: standard error" "$(sed 's/write [0-9]* blocks/write N blocks/; s/offset [0-9]*:/offset X:/' "$scratch/stderr")" \
		"$(eval echo "\"$errors\"")"
done <<ROWS
writes fail past 48 MiB + 4 KiB|1|limbo $CUT None|$CUT|enospc_at=$CUT|$device_failed write at offset X: 28 No space left on device
reads fail past 48 MiB + 4 KiB|1|limbo $CUT None|$CUT|eof_at=$CUT|$device_failed read at offset X: 5 Input/output error
a probed block reads back with a byte changed|1|damaged $((33 * MIB)) None|$ODD_WRAP|change_at=$((33 * MIB + 100))|
a probed block cannot be read|1|damaged $((33 * MIB)) None|$((33 * MIB))|read_eio_at=$((33 * MIB + 100))|$device_failed read at offset X: 5 Input/output error
a wrap 512 KiB below the end|1|wraparound $((CLAIMED - 512 * 1024)) $((CLAIMED - 512 * 1024))|$ODD_WRAP|wrap=$((CLAIMED - 512 * 1024))|
ROWS
# A device of 256 MiB + 512 KiB that wraps at 256 MiB.
CLAIMED=$((256 * MIB + 512 * 1024))
new_fake wrap_last_half_mib $ODD_WRAP wrap=$((256 * MIB))
probed "a wrap at 256 MiB of 256 MiB + 512 KiB" 1 "wraparound $((256 * MIB)) $((256 * MIB))" $ODD_WRAP
CLAIMED=$((256 * MIB))
# The stale card: fill_verify's stream on all of it, then every write
# dropped.
mount_fault_fs "$scratch/stale" drop_after=$CLAIMED
DAEMON=${fuse_daemons[-1]}
FAKE="$scratch/stale/drive"
"$PATTERN_REFERENCE" $CLAIMED >"$FAKE"
attach_direct "$FAKE"
probed "a card that takes no writes and holds the stream" 1 "damaged $MIB None" $CLAIMED

# A journal that cannot take the records (a 16 KiB tmpfs) ends the probe
# with its reason and says nothing of the drive (a genuine 1 GiB one); the
# JSON report says so too.
truncate -s 1G "$scratch/sparse.img"
attach_direct "$scratch/sparse.img"
sparse_sum=$(sha256sum <"$scratch/sparse.img")
mount_tmpfs "$scratch/small" 16k
run_limited "$PROBE" "$LOOP" --journal "$scratch/small/journal"
same_lines "a journal on a full tmpfs: exit status, output and errors" "$?:$(cat "$scratch/stdout" "$scratch/stderr")" \
	"2:fill_verify_probe: warning: the journal '$scratch/small/journal' is on tmpfs, in memory: a power cut during the probe loses it, and with it the blocks the probe wrote over
fill_verify_probe: the journal failed '$scratch/small/journal': 28 No space left on device"
run_limited "$PROBE" "$LOOP" --json --journal "$scratch/small/journal"
same_lines "a journal on a full tmpfs: the JSON report" "$?:$(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["result"], r["kind"], r["usable_bytes"], r["restored"], r["journal"], r["bytes_written"] == 0)' "$scratch/stdout")" \
	"2:ERROR None None True None True"
check "a journal on a full tmpfs: the drive is unchanged" test "$(sha256sum <"$scratch/sparse.img")" = "$sparse_sum"
check "a journal on a full tmpfs: no journal is left" test ! -e "$scratch/small/journal"
expect_error "a journal on devtmpfs" 2 \
	"fill_verify_probe: the journal '/dev/fill_verify_probe.journal' would be on devtmpfs, in memory among the device nodes: a power cut loses it; give --journal a file on a disk\\n" \
	"$PROBE" "$LOOP" --journal /dev/fill_verify_probe.journal
# Killed while it pushes the cache, so that its first round's blocks are
# all written, then: (a) the journal's device node given to another drive
# of the same size: the undo refuses and keeps the journal, and works once
# the node is the drive's again; (b) one byte of record 10 flipped: every
# other record is put back, record 10 named as damaged and kept; (c) probed
# through a link, a probe of the real node refuses over the pending
# journal, found by what it says of its drive, and --undo through a link to
# the journal works on the journal linked to.
real_scratch=$(realpath "$scratch")
PUSHING="journal > 4096 && written > 2 * journal + 4 * $MIB"
# What the slow fakes hold at random (each write request of the fake sleeps,
# so filling all of it would take minutes); the rest reads as zeros, and
# every stored byte is compared.
SLOW_KEPT=$((32 * MIB))
# stored_copy FILE: the bytes the fake FAKE stores, into FILE.
stored_copy()
{
	kill -USR1 "$DAEMON"
	dd if="$FAKE" of="$1" bs=1M iflag=direct status=none
}
# node_of DEVICE: makes $scratch/node the block device node of DEVICE.
node_of()
{
	rm -f "$scratch/node"
	mknod "$scratch/node" b $((16#$(stat -c %t "$1"))) $((16#$(stat -c %T "$1")))
}
new_fake swap_a $SLOW_KEPT write_delay_us=1000
A_LOOP=$LOOP
head -c $CLAIMED /dev/urandom >"$scratch/swap_b.img"
attach_direct "$scratch/swap_b.img"
B_LOOP=$LOOP
LOOP=$A_LOOP
b_sum=$(sha256sum <"$scratch/swap_b.img")
before=$(stored_sum $CLAIMED)
node_of "$A_LOOP"
killed_when "push, then the node given to another drive" "$scratch/node" "$scratch/journal" "$PUSHING"
node_of "$B_LOOP"
expect_error "--undo with the node given to another drive of the same size" 2 \
	"fill_verify_probe: '$scratch/node' is not the drive of the journal '$real_scratch/journal': its loop is '$real_scratch/swap_b.img@0', the journal's drive had '$real_scratch/swap_a/drive@0': nothing was written back, the journal is kept\\n" \
	"$PROBE" --undo "$scratch/journal"
check "the other drive is unchanged" test "$(sha256sum <"$scratch/swap_b.img")" = "$b_sum"
check "the journal is kept" test -s "$scratch/journal"
node_of "$A_LOOP"
run_limited "$PROBE" --undo "$scratch/journal"
same_lines "--undo once the node is the drive's again" "$?:$(sed 's/^restored [0-9]* bytes/restored N bytes/' "$scratch/stdout" "$scratch/stderr")" \
	"0:restored N bytes of '$scratch/node' from '$real_scratch/journal'"
check "every stored byte is back" test "$(stored_sum $CLAIMED)" = "$before"

new_fake flipped $SLOW_KEPT write_delay_us=1000
stored_copy "$scratch/flipped.before"
killed_when "push, then a record flipped" "$LOOP" "$scratch/journal" "$PUSHING"
# Flips a byte in the data of record 10; prints the offset and the length
# of the drive's range it covers.
record=$(python3 -c '
import struct, sys
f = open(sys.argv[1], "r+b")
head = f.read(48)
path = struct.unpack("<Q", head[40:48])[0]
f.seek(48 + path)
identity = struct.unpack("<Q", f.read(8))[0]
at = 48 + path + 8 + identity + 8
for number in range(1, 11):
    f.seek(at)
    mark, offset, length = struct.unpack("<8sQQ", f.read(24))
    assert mark == b"FVRECORD"
    if number == 10:
        f.seek(at + 40 + 100)
        byte = f.read(1)[0]
        f.seek(at + 40 + 100)
        f.write(bytes([byte ^ 0x40]))
    at += 40 + length
print(offset, length)' "$scratch/journal")
read -r record_offset record_length <<<"$record"
run_limited "$PROBE" --undo "$scratch/journal"
same_lines "--undo of a journal with a flipped record" "$?:$(sed 's/restored [0-9]* bytes/restored N bytes/' "$scratch/stdout" "$scratch/stderr")" \
	"2:fill_verify_probe: the journal '$real_scratch/journal' is damaged: record 10 ($record_length bytes at offset $record_offset of '$LOOP') cannot be read: its original is lost, the drive holds the probe's blocks there
fill_verify_probe: the journal '$real_scratch/journal' keeps only the 1 records above
fill_verify_probe: restored N bytes of '$LOOP' from '$real_scratch/journal'; the rest is not back"
stored_copy "$scratch/flipped.after"
same_lines "every other record is back: bytes that differ, outside and inside record 10's range" "$(python3 -c '
import sys
a = open(sys.argv[1], "rb").read(); b = open(sys.argv[2], "rb").read()
at, length = int(sys.argv[3]), int(sys.argv[4])
print(sum(x != y for x, y in zip(a[:at] + a[at + length:], b[:at] + b[at + length:])), a[at:at + length] != b[at:at + length])' \
	"$scratch/flipped.before" "$scratch/flipped.after" "$record_offset" "$record_length")" "0 True"
check "the journal is kept" test -s "$scratch/journal"
rm -f "$scratch/journal" "$scratch/flipped.before" "$scratch/flipped.after"

new_fake linked $SLOW_KEPT write_delay_us=1000
before=$(stored_sum $CLAIMED)
ln -s "$LOOP" "$scratch/link"
killed_when "push, through a link" "$scratch/link" "$scratch/link.journal" "$PUSHING"
expect_error "a probe of the real node while the link's journal is pending" 2 \
	"fill_verify_probe: a journal of an earlier probe of this drive is pending at '$scratch/link.journal': run 'fill_verify_probe --undo $scratch/link.journal' first\\n" \
	"$PROBE" "$LOOP" --journal "$scratch/node.journal"
check "no second journal" test ! -e "$scratch/node.journal"
ln -s "$scratch/link.journal" "$scratch/journal.link"
run_limited "$PROBE" --undo "$scratch/journal.link"
same_lines "--undo through a link to the journal" "$?:$(sed 's/^restored [0-9]* bytes/restored N bytes/' "$scratch/stdout" "$scratch/stderr")" \
	"0:restored N bytes of '$scratch/link' from '$real_scratch/link.journal'"
check "the journal linked to is gone" test ! -e "$scratch/link.journal"
check "every stored byte is back" test "$(stored_sum $CLAIMED)" = "$before"

# A byte that reads back inverted at 100 MiB + 7, outside every probed
# block: after each of two probes the drive holds what it held (the push
# reads what it wrote back and, seeing it read otherwise, writes it once
# more, rather than a misread byte that would toggle with each probe).
new_fake push_flip $CLAIMED change_at=$((100 * MIB + 7))
before=$(stored_sum $CLAIMED)
for run in 1 2; do
	run_limited "$PROBE" "$LOOP" --json --journal "$scratch/journal"
	same_lines "a byte that reads back changed, probe $run: exit status and answer" \
		"$?:$(answer "$scratch/stdout" 2>&1)" "0:$VERSION genuine $CLAIMED None True PASS $CLAIMED True"
	check "a byte that reads back changed, probe $run: the drive holds what it held" \
		test "$(stored_sum $CLAIMED)" = "$before"
done
# A wrap behind an 80 MiB cache, with the cache bound set to 96 MiB.
new_fake cache_bound $ODD_WRAP wrap=$ODD_WRAP cache=$((80 * MIB))
CACHE_BOUND=$((96 * MIB)) probed "a wrap behind an 80 MiB cache, --cache-bound 96M" 1 \
	"wraparound $ODD_WRAP $ODD_WRAP" $ODD_WRAP

# SIGINT while it pushes the cache: it stops at the next chunk of the push,
# writes back the round's blocks and nothing else, and ends. Bounded by what
# the drive was asked to write after the signal (the loop device's count of
# sectors written): at most one chunk of the push (4 MiB) and the blocks in
# the journal.
# sectors_written DEVICE: the sectors written to DEVICE so far.
sectors_written()
{
	local stat
	read -r -a stat <"/sys/block/$(basename "$1")/stat"
	echo "${stat[6]}"
}
new_fake interrupted $SLOW_KEPT write_delay_us=1000
before=$(stored_sum $CLAIMED)
"$PROBE" "$LOOP" --journal "$scratch/journal" >"$scratch/interrupted.out" 2>&1 &
probe=$!
check "interrupted: reached the push" wait_for $probe "$PUSHING"
kept=$(journal_bytes)
sectors=$(sectors_written "$LOOP")
kill -INT $probe
wait $probe
same_lines "interrupted during the push: exit status and words" "$?:$(cat "$scratch/interrupted.out")" \
	"2:fill_verify_probe: stopped by a signal"
after=$((($(sectors_written "$LOOP") - sectors) * 512))
check "interrupted during the push: $after bytes written after the signal, at most 4 MiB and the $kept of the journal" \
	test "$after" -le $((4 * MIB + kept))
check "interrupted during the push: every stored byte is back" test "$(stored_sum $CLAIMED)" = "$before"
check "interrupted during the push: the journal is gone" test ! -e "$scratch/journal"

head -c $MIB /dev/zero >"$scratch/one_mib.img"
attach_direct "$scratch/one_mib.img"
expect_error "a device of 1 MiB" 2 \
	"fill_verify_probe: '$LOOP' is too small to probe: 1048576 bytes, at least 1049600 are needed (its first MiB is never written)\\n" \
	"$PROBE" "$LOOP" --journal "$scratch/journal"

finish
