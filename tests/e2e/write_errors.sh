# Real block-layer write errors from a device that runs out of room. The tool
# must report the failed write and never PASS data the device could not keep:
# on the raw device, where the outcome is exact, and on ext4 made on it, where
# the file system's own writes (journal, metadata) may fail first, so only the
# invariant holds: a FAIL after a failed write, or a PASS only when every byte
# is the pattern. With data=journal the writes are buffered and fail only at
# write-back: the sync after the write phase must catch it. And ext4 with
# errors=remount-ro turned read-only mid-run must end the run at the next
# write.
#
# Two sources of such devices, each run through every scenario:
# - quota: a loop device over a file in a btrfs subvolume whose quota group
#   holds less than the device's size. Once the quota is used up the file
#   system refuses the loop driver's writes (EDQUOT), which the block layer
#   turns into EIO. Every machine with btrfs has it. (A loop device over a
#   full tmpfs would not do: its writes fail with ENOSPC, which reaches the
#   tool as a full device, not a failed one.)
# - zram: a zram device of our own whose memory limit is smaller than its
#   size fails writes of incompressible data (the pattern is) with EIO once
#   the limit is reached. Some kernels refuse a new zram device even to root
#   (hot_add unreadable); there the zram rows are named as not run and the
#   quota rows carry the scenarios.
. "$(dirname "$0")/lib.sh"

require_root "loop devices, btrfs quotas, zram devices"
require_command mkfs.ext4 "ext4 on the failing devices"
require_command mkfs.btrfs "the devices over a btrfs quota"
require_command btrfs "the devices over a btrfs quota"

# The btrfs file system the quota devices live in, mounted with quotas on:
# made here, before the checks, since making it is what shows that the
# kernel allows it. Unmounted after the fixtures (the loop devices over its
# files) are undone.
quota_dir=$scratch/quota
quota_loop=''
remove_quota_fs()
{
	if mountpoint -q "$quota_dir"; then
		umount "$quota_dir" 2>/dev/null || umount -l "$quota_dir"
	fi
	[ -z "$quota_loop" ] || losetup -d "$quota_loop" 2>/dev/null
}
at_exit+=(remove_quota_fs)
new_image "$scratch/quota.img" 1024 mkfs.btrfs -q -f || skip "mkfs.btrfs failed"
quota_loop=$(losetup --find --show "$scratch/quota.img") || skip "no free loop device for the btrfs image"
mkdir -p "$quota_dir"
mount "$quota_loop" "$quota_dir" 2>"$scratch/mount.log" || skip "cannot mount btrfs: $(cat "$scratch/mount.log")"
btrfs quota enable "$quota_dir" >"$scratch/quota.log" 2>&1 ||
	skip "btrfs refuses quotas: $(cat "$scratch/quota.log")"

# A zram device of our own, asked for the way the rows ask for theirs: the
# kernel may refuse (hot_add unreadable even to root, or no zram at all).
zram_ids=()
remove_zram_devices()
{
	local id
	for id in "${zram_ids[@]}"; do
		echo "$id" >/sys/class/zram-control/hot_remove
	done
}
at_exit+=(remove_zram_devices)
zram_refused=''
[ -d /sys/class/zram-control ] || modprobe zram 2>/dev/null
if [ ! -d /sys/class/zram-control ]; then
	zram_refused="this kernel has no zram (no /sys/class/zram-control)"
elif id=$(cat /sys/class/zram-control/hot_add 2>"$scratch/hot_add.log"); then
	zram_ids+=("$id")
	spare_zram=$id
else
	zram_refused="the kernel refuses a new zram device ($(cat "$scratch/hot_add.log"))"
fi
requirements_done

# new_quota_device SIZE LIMIT: sets $device to a loop device of SIZE over a
# file in a new btrfs subvolume whose quota holds LIMIT bytes (as btrfs
# takes it, e.g. 14M), or, with LIMIT "after-mkfs", no limit until
# limit_to_used sets one.
quota_devices=0
new_quota_device()
{
	local subvolume
	quota_devices=$((quota_devices + 1))
	subvolume=$quota_dir/device.$quota_devices
	btrfs subvolume create "$subvolume" >>"$scratch/quota.log" 2>&1 || skip "cannot create $subvolume"
	truncate -s "$1" "$subvolume/disk" || skip "cannot make $subvolume/disk"
	[ "$2" = after-mkfs ] || btrfs qgroup limit "$2" "$subvolume" >>"$scratch/quota.log" 2>&1 ||
		skip "cannot limit $subvolume to $2"
	attach_loop "$subvolume/disk"
	device=$LOOP
	device_subvolume=$subvolume
}

# new_zram_device SIZE MEM_LIMIT: sets $device to a new zram device of SIZE
# that holds at most MEM_LIMIT of (compressed) data.
new_zram_device()
{
	local id
	if [ -n "${spare_zram:-}" ]; then
		id=$spare_zram
		spare_zram=''
	else
		id=$(cat /sys/class/zram-control/hot_add) || skip "no new zram device"
		zram_ids+=("$id")
	fi
	device=/dev/zram$id
	echo "$1" >"/sys/block/zram$id/disksize" && echo "$2" >"/sys/block/zram$id/mem_limit" ||
		skip "cannot size zram$id"
	[ -b "$device" ] || skip "no device node $device"
}

# limit_to_used SUBVOLUME MORE: limits SUBVOLUME's quota to what it holds
# now (once written back) and MORE bytes.
limit_to_used()
{
	local used
	sync
	used=$(btrfs qgroup show -r --raw "$1" 2>>"$scratch/quota.log" |
		awk -v id="0/$(btrfs inspect-internal rootid "$1")" '$1 == id { print $2 }')
	[ -n "$used" ] || skip "no quota figure for $1"
	btrfs qgroup limit $((used + $2)) "$1" >>"$scratch/quota.log" 2>&1 || skip "cannot limit $1"
}

# ended_honestly FILE STATUS HEAD: the run's output (in $scratch/stdout)
# starts with HEAD, nothing went to standard error but the tool's
# diagnostics, and the run ended in a FAIL (exit status 255) after a failed
# write or a failed read-back, or in a PASS (exit status 0) with FILE holding
# the pattern over its whole length.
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

# show_run NAME STATUS: the last run's exit status and output, for the log.
show_run()
{
	echo "  $1: exit status $2, output:"
	sed 's/^/  | /' "$scratch/stdout" "$scratch/stderr"
}

EIO=$(write_failed 5 "Input/output error")

# failing_device_rows SOURCE: every scenario on devices of SOURCE (quota or
# zram), made by new_SOURCE_device.
failing_device_rows()
{
	local source=$1 new=new_$1_device megabytes dir head status

	# Below the limit the device keeps what it is given.
	$new 64M 14M
	expect "$source, raw: 12 MB below the limit" 0 "$(bounded_head 12)$PASS" \
		"$FILL_VERIFY" "$device" 12
	check "$source, raw: the device holds the pattern" same_as_reference "$device" $((12 * MIB))

	# Past it, the write that meets the limit fails with EIO; writing stops.
	$new 64M 14M
	expect "$source, raw: 48 MB past the limit" 255 "$(bounded_head 48)$EIO$FAIL" \
		"$FILL_VERIFY" "$device" 48
	$new 64M 14M
	expect "$source, raw: fill mode past the limit" 255 "$FILL_HEAD$EIO$FAIL" \
		"$FILL_VERIFY" "$device" 0

	# ext4 on a device that runs out of room before its file system is full.
	for megabytes in 48 0; do
		$new 64M 24M
		mkfs.ext4 -q -F "$device" || skip "mkfs.ext4 on $device failed"
		dir="$scratch/$source.ext4.$megabytes"
		mount_at "$dir" mount -o noinit_itable "$device" "$dir"
		head=$FILL_HEAD
		[ "$megabytes" = 0 ] || head=$(bounded_head "$megabytes")
		run_limited "$FILL_VERIFY" "$dir/file" "$megabytes"
		status=$?
		show_run "$source, ext4, $megabytes MB" "$status"
		check "$source, ext4, $megabytes MB: no PASS of data the device did not keep" \
			ended_honestly "$dir/file" "$status" "$head"
	done

	# ext4 with data=journal accepts O_DIRECT and buffers the writes anyway:
	# the device runs out of room at write-back, which no write call sees,
	# and the journal aborts. The sync after the write phase must report it;
	# without it the read-back would read the cached pages and PASS data never
	# stored. The quota device gets its limit once ext4 is made and mounted:
	# 8 MiB more than ext4 wrote by then.
	if [ "$source" = quota ]; then
		new_quota_device 4G after-mkfs
	else
		new_zram_device 4G 8M
	fi
	mkfs.ext4 -q -F "$device" || skip "mkfs.ext4 on $device failed"
	dir="$scratch/$source.journal"
	mount_at "$dir" mount -o data=journal,noinit_itable "$device" "$dir"
	[ "$source" = zram ] || limit_to_used "$device_subvolume" $((8 * MIB))
	run_limited "$FILL_VERIFY" "$dir/file" 24
	status=$?
	show_run "$source, ext4 data=journal out of room" "$status"
	check "$source, ext4 data=journal out of room: the lost write-back fails the run" \
		lost_write_back_failed $status
}

failing_device_rows quota
if [ -n "$zram_refused" ]; then
	not_run --inherent "the zram rows: $zram_refused; the quota rows cover the same scenarios"
else
	failing_device_rows zram
fi

# ext4 with errors=remount-ro turned read-only between two writes (strace
# holds the tool stopped after its second write): the next write fails. Any
# device does; this is ext4's own error.
if command -v strace >/dev/null; then
	export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
	dir="$scratch/remount_ro"
	mount_ext4 "$dir" 256 errors=remount-ro
	device=$LOOP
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
