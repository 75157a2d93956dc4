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
usage: fill_verify_probe DEVICE [--json] [--journal FILE]
       fill_verify_probe --undo FILE
  DEVICE          the block device to probe (a whole drive or a partition)
  --json          the report as one JSON document
  --journal FILE  keep the undo journal in FILE, on another drive (default:
                  /var/lib/fill_verify/probe-NAME-SIZE.journal)
  --undo FILE     write back the blocks kept in the journal FILE of a probe
                  that was stopped, and remove it
  --help          this text
  --version       the version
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
	'/dev/a /dev/b:one device only, not also /dev/b' '--undo j /dev/a:--undo takes the journal alone'; do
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
same_lines "text report" "$text_status:$(sed 's/^seconds: [0-9.]*$/seconds: S/' "$scratch/stdout")" "1:device: $LOOP
claimed: $CLAIMED bytes (256.0 MiB)
usable: $ODD_WRAP bytes (100.0 MiB)
kind: wraparound
wrap: a write at offset o lands at o mod $ODD_WRAP (100.0 MiB)
blocks written: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["blocks_written"])' "$scratch/wrap not a power of two.json") of 512 bytes
blocks read: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["blocks_read"])' "$scratch/wrap not a power of two.json")
pushed through the drive's cache: 134217728 bytes (128.0 MiB)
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

finish
