# A real block-layer write error: a zram device of our own whose memory limit
# is smaller than its size fails writes of incompressible data (the pattern
# is) with EIO once the limit is reached. The tool must report the failed
# write and never PASS data the device could not keep: on the raw device,
# where the outcome is exact, and on ext4 made on it, where the file system's
# own writes (journal, metadata) may fail first, so only the invariant holds:
# a FAIL after a failed write, or a PASS only when every byte is the pattern.
# With data=journal the writes are buffered and fail only at write-back: the
# sync after the write phase must catch it. And ext4 with errors=remount-ro
# turned read-only mid-run must end the run at the next write.
. "$(dirname "$0")/lib.sh"

require_root "zram devices"
require_command mkfs.ext4 "ext4 on zram"
[ -d /sys/class/zram-control ] || modprobe zram 2>/dev/null
[ -w /sys/class/zram-control/hot_add ] || skip "needs zram (/sys/class/zram-control)"
requirements_done

zram_ids=()
remove_zram_devices()
{
	local id
	for id in "${zram_ids[@]}"; do
		echo "$id" >/sys/class/zram-control/hot_remove
	done
}
at_exit+=(remove_zram_devices)

# new_zram SIZE MEM_LIMIT: sets $device to a new zram device of SIZE that
# holds at most MEM_LIMIT of (compressed) data.
new_zram()
{
	local id
	id=$(cat /sys/class/zram-control/hot_add) || skip "no new zram device"
	zram_ids+=("$id")
	device=/dev/zram$id
	echo "$1" >"/sys/block/zram$id/disksize" && echo "$2" >"/sys/block/zram$id/mem_limit" ||
		skip "cannot size zram$id"
	[ -b "$device" ] || skip "no device node $device"
}

EIO=$(write_failed 5 "Input/output error")

# Below the memory limit the device keeps what it is given.
new_zram 64M 14M
expect "raw zram: 12 MB below the memory limit" 0 "$(bounded_head 12)$PASS" \
	"$FILL_VERIFY" "$device" 12
check "raw zram: the device holds the pattern" same_as_reference "$device" $((12 * MIB))

# Past it, the write that meets the limit fails with EIO; writing stops.
new_zram 64M 14M
expect "raw zram: 48 MB past the memory limit" 255 "$(bounded_head 48)$EIO$FAIL" \
	"$FILL_VERIFY" "$device" 48
new_zram 64M 14M
expect "raw zram: fill mode past the memory limit" 255 "$FILL_HEAD$EIO$FAIL" \
	"$FILL_VERIFY" "$device" 0

# ext4 on a device that runs out of memory before its file system is full.
# ended_honestly FILE STATUS HEAD: the run's output (in $scratch/stdout)
# starts with HEAD, nothing went to standard error, and the run ended in a
# FAIL (exit status 255) after a failed write or a failed read-back, or in a
# PASS (exit status 0) with FILE holding the pattern over its whole length.
ended_honestly()
{
	local file=$1 status=$2 ending
	printf '%b' "$3" | cmp -s - <(head -n 2 "$scratch/stdout") || return 1
	only_diagnostics "$scratch/stderr" || return 1
	ending=$(tail -n +3 "$scratch/stdout")
	case $status:$ending in
	"255:failed to write "*$'\n'"RESULT:FAIL" | "255:File system full"$'\n'*"RESULT:FAIL")
		return 0 ;;
	"0:RESULT:PASS" | "0:File system full"$'\n'"RESULT:PASS")
		same_as_reference "$file" "$(stat -c %s "$file")" ;;
	*)
		return 1 ;;
	esac
}

for megabytes in 48 0; do
	new_zram 64M 24M
	mkfs.ext4 -q -F "$device" || skip "mkfs.ext4 on $device failed"
	dir="$scratch/ext4.$megabytes"
	mount_at "$dir" mount "$device" "$dir"
	head=$FILL_HEAD
	[ "$megabytes" = 0 ] || head=$(bounded_head "$megabytes")
	run_limited "$FILL_VERIFY" "$dir/file" "$megabytes"
	status=$?
	echo "  ext4 on zram, $megabytes MB: exit status $status, output:"
	sed 's/^/  | /' "$scratch/stdout" "$scratch/stderr"
	check "ext4 on zram, $megabytes MB: no PASS of data the device did not keep" \
		ended_honestly "$dir/file" "$status" "$head"
done

# ext4 with data=journal accepts O_DIRECT and buffers the writes anyway: the
# device's memory runs out at write-back, which no write call sees, and the
# journal aborts. The sync after the write phase must report it; without it
# the read-back would read the cached pages and PASS data never stored.
new_zram 4G 8M
mkfs.ext4 -q -F "$device" || skip "mkfs.ext4 on $device failed"
dir="$scratch/journal"
mount_at "$dir" mount -o data=journal "$device" "$dir"
run_limited "$FILL_VERIFY" "$dir/file" 24
status=$?
echo "  ext4 data=journal on zram out of memory: exit status $status, output:"
sed 's/^/  | /' "$scratch/stdout" "$scratch/stderr"
# lost_write_back_failed STATUS: the run (output in $scratch/stdout) failed
# at a write or at the sync with EIO or EROFS, after the announcement.
lost_write_back_failed()
{
	local head ending
	head=$(printf '%b' "$(bounded_head 24)"; echo x)
	head=${head%x}
	ending=$(tail -c +$((${#head} + 1)) "$scratch/stdout"; echo x)
	ending=${ending%x}
	# shellcheck disable=SC1011 # $'\n' in the pattern is a line end, not a quote
	[ "$1" = 255 ] && only_diagnostics "$scratch/stderr" &&
		cmp -s -n ${#head} <(printf '%s' "$head") "$scratch/stdout" &&
		[[ $ending =~ ^failed\ to\ (write|sync)\ (5\ Input/output\ error|30\ Read-only\ file\ system)$'\n'RESULT:FAIL$'\n'$ ]]
}
check "ext4 data=journal on zram out of memory: the lost write-back fails the run" \
	lost_write_back_failed $status

# ext4 with errors=remount-ro turned read-only between two writes (strace
# holds the tool stopped after its second write): the next write fails.
if command -v strace >/dev/null; then
	export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
	new_zram 256M 256M
	mkfs.ext4 -q -F "$device" || skip "mkfs.ext4 on $device failed"
	dir="$scratch/remount_ro"
	mount_at "$dir" mount -o errors=remount-ro "$device" "$dir"
	trace="$scratch/remount_ro.trace"
	: >"$trace"
	# fail_when_stopped: waits until strace reports the tool stopped,
	# triggers the file system error, lets the tool go on.
	fail_when_stopped()
	{
		local pid='' tries
		for ((tries = 0; tries < 600; tries++)); do
			pid=$(awk '/--- stopped by SIGSTOP ---/ { print $1 }' "$trace" 2>/dev/null)
			[ -n "$pid" ] && break
			sleep 0.1
		done
		[ -n "$pid" ] || return 1
		echo 1 >"/sys/fs/ext4/${device#/dev/}/trigger_fs_error"
		grep -q "^$device $dir ext4 .*emergency_ro" /proc/mounts
		local turned=$?
		kill -CONT "$pid"
		return $turned
	}
	fail_when_stopped &
	failer=$!
	RUN_TIME_LIMIT=20 expect "ext4 errors=remount-ro turned read-only mid-run" 255 \
		"$(bounded_head 24)$(write_failed 30 "Read-only file system")$FAIL" \
		strace -f -qq -o "$trace" -P "$dir/file" -e trace=write \
		-e inject=write:signal=SIGSTOP:when=2 "$FILL_VERIFY" "$dir/file" 24
	check "ext4 errors=remount-ro: turned read-only while the tool was stopped" wait $failer
else
	not_run "ext4 turned read-only mid-run (needs strace)"
fi

finish
