# The cost counters of the FUSE fault file system (tests/fuse/fault_fs.cpp,
# counting with tests/unit/cost_model.h): a known sequence of dd transfers
# with O_DIRECT (known block sizes, a seek back, two calls that continue each
# other, a write that continues the last write after a read) must be counted
# exactly, whether it reaches the mount through a loop device with direct
# I/O (the fake drives' path, where the loop device cuts transfers in its
# own pieces) or as direct I/O on the file itself (FUSE's 1 MiB pieces); the
# model's parameters set the seconds; truncating or writing the counters'
# file sets them to zero; it is in no listing and cannot be removed.
. "$(dirname "$0")/lib.sh"

require_root "loop devices"
require_fault_fs
require_command dd "the transfers counted"
requirements_done

# transfers TARGET: the sequence, on TARGET (a loop device or the file).
#   writes [0, 4M)              the first write: a request and a seek
#          [128K, 320K)         back: a request and a seek
#          [320K, 448K)         another dd continuing it: the same request
#   reads  [1M, 3M)             the first read: a request and a seek
#   writes [448K, 452K)         continues the last write after the read:
#                               a request, no seek
#          [100M, 104M)         a request and a seek
transfers()
{
	local to=("of=$1" oflag=direct conv=notrunc status=none)
	dd if=/dev/zero "${to[@]}" bs=1M count=4 &&
		dd if=/dev/zero "${to[@]}" bs=64K count=3 seek=2 &&
		dd if=/dev/zero "${to[@]}" bs=64K count=2 seek=5 &&
		dd if="$1" of=/dev/null iflag=direct status=none bs=1M count=2 skip=1 &&
		dd if=/dev/zero "${to[@]}" bs=4K count=1 seek=112 &&
		dd if=/dev/zero "${to[@]}" bs=4M count=1 seek=25
}

# `expect` runs a program: `counted MOUNT` is the counters without the
# pieces (how the kernel cut the requests is its own affair).
counted=(grep -v _pieces)

# pieces_at_least_requests MOUNT: each kind arrived in at least as many
# pieces as it was counted requests.
pieces_at_least_requests()
{
	awk '{ v[$1] = $2 } END { exit !(v["write_pieces"] >= v["write_requests"] &&
		v["read_pieces"] >= v["read_requests"] && v["write_pieces"] > 0) }' "$1/.cost"
}

# fails COMMAND [ARG...]: whether the command fails.
fails()
{
	! "$@" 2>/dev/null
}

COUNTS='write_requests 4\nwrite_nonsequential 3\nwrite_bytes 8720384\n'
COUNTS+='read_requests 1\nread_nonsequential 1\nread_bytes 2097152\n'
ZERO='write_requests 0\nwrite_nonsequential 0\nwrite_bytes 0\n'
ZERO+='read_requests 0\nread_nonsequential 0\nread_bytes 0\nmodelled_seconds 0.000000\n'

# PATH|MOUNT OPTIONS|SECONDS: the sequence by each path; the second with a
# slower model (1 MiB/s written and 10 ms a seek, 2 MiB/s read and 1 ms).
rows=(
	"loop device|-|0.630394"
	"the file|write_rate=1048576,read_rate=2097152,write_seek_us=10000,read_seek_us=1000|9.347406"
)
mounted=0
for row in "${rows[@]}"; do
	IFS='|' read -r path options seconds <<<"$row"
	mounted=$((mounted + 1))
	mnt=$scratch/fs.$mounted
	if [ "$options" = - ]; then
		mount_fault_fs "$mnt"
	else
		mount_fault_fs "$mnt" "$options"
	fi
	truncate -s 1G "$mnt/drive"
	target=$mnt/drive
	if [ "$path" = "loop device" ]; then
		LOOP=$(losetup --find --show --direct-io=on "$mnt/drive") || skip "no free loop device"
		loops+=("$LOOP")
		target=$LOOP
	fi
	expect "$path: nothing counted before the transfers" 0 "$ZERO" "${counted[@]}" "$mnt/.cost"
	check "$path: the transfers ran" transfers "$target"
	expect "$path: the transfers counted" 0 "${COUNTS}modelled_seconds $seconds\n" \
		"${counted[@]}" "$mnt/.cost"
	check "$path: at least a piece a request" pieces_at_least_requests "$mnt"
	if [ "$path" = "loop device" ]; then
		sed 's/^/  arrived: /' "$mnt/.cost"
		detach_loop "$LOOP"
	fi
done

# Resetting, on the last mount (the slower model): by truncation and by a
# write, and the last write's end forgotten with it.
: >"$mnt/.cost"
expect "truncated: zero" 0 "$ZERO" "${counted[@]}" "$mnt/.cost"
transfers "$mnt/drive"
echo reset >"$mnt/.cost"
expect "written: zero" 0 "$ZERO" "${counted[@]}" "$mnt/.cost"
dd if=/dev/zero of="$mnt/drive" oflag=direct conv=notrunc status=none bs=64K count=1 seek=7
expect "after a reset the first write is a seek" 0 \
	'write_requests 1\nwrite_nonsequential 1\nwrite_bytes 65536\nread_requests 0\nread_nonsequential 0\nread_bytes 0\nmodelled_seconds 0.072500\n' \
	"${counted[@]}" "$mnt/.cost"
expect "the counters' file is in no listing" 0 'drive\n' ls -A "$mnt"
check "the counters' file cannot be removed" fails rm -f "$mnt/.cost"

finish
