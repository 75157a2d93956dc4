# What the tool asks of the kernel, seen and bent with strace: the exact
# calls on the test file for bounded runs, and errors injected into single
# calls (the ways a real device or kernel can fail them) with the message and
# outcome each must give.
. "$(dirname "$0")/lib.sh"

require_strace "tracing and fault injection"

# trace FILE COMMAND...: the command's calls on FILE, under strace, into
# $scratch/trace; its standard output passes through.
# shellcheck disable=SC2054 # strace's own lists of calls
TRACE=(strace -qq -o "$scratch/trace" -s 0 -e signal=none -e trace=openat,lseek,read,write,fdatasync,close)

calls_on_file()
{
	sed -E -e 's/ +=/ =/' \
		-e 's/^(read|write|fdatasync|lseek|close)\([0-9]+/\1(fd/' \
		-e 's/^(openat\(.*\)) = [0-9]+$/\1 = fd/' "$scratch/trace"
}

# Expected calls: the open, then a rewind and one call per transfer for each
# phase, with one sync of the written data between them, then the close.
expected_calls()
{
	local file=$1 length
	shift
	echo "openat(AT_FDCWD, \"$file\", O_RDWR|O_CREAT|O_DIRECT, 0666) = fd"
	for call in write read; do
		echo "lseek(fd, 0, SEEK_SET) = 0"
		for length in "$@"; do
			echo "$call(fd, \"\"..., $length) = $length"
		done
		[ $call = write ] && echo "fdatasync(fd) = 0"
	done
	echo "close(fd) = 0"
}

# 1 MB: one write of 1 MiB from a whole block; 6 MB: 4 MiB then 2 MiB;
# 8 MB: exactly two writes of 4 MiB, and no third call.
for case in "1:1048576" "6:4194304 2097152" "8:4194304 4194304"; do
	megabytes=${case%%:*} lengths=${case#*:}
	file="$scratch/traced.$megabytes"
	expect "traced bounded $megabytes MB" 0 "$(bounded_head $megabytes)$DROP$PASS" \
		"${TRACE[@]}" -P "$file" "$FILL_VERIFY" "$file" $megabytes
	# shellcheck disable=SC2086 # lengths is a list
	check "bounded $megabytes MB makes the calls $lengths" \
		diff -u <(expected_calls "$file" $lengths) <(calls_on_file)
done

# The run's resources, in the order they are obtained and released: both
# buffers, then the file; at the end the file, then both buffers, and only
# then the result line. The order in which the two buffers are unmapped is
# the allocator's affair: releases in a row are listed sorted. Once both
# buffers are had, each is advised to be backed by huge pages: the whole
# 4 MiB of it, starting on a 2 MiB boundary inside its mapping.
lifecycle()
{
	awk -v file="$1" '
	function number(text,   digits, i) {
		sub(/^0x/, "", text)
		for (i = 1; i <= length(text); i++)
			digits = digits * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
		return digits
	}
	function event(line) {
		if (line ~ /^release /) {
			released[++releases] = line
			return
		}
		flush()
		print line
	}
	function flush(   first, i) {
		if (releases == 2 && released[1] > released[2]) {
			first = released[1]
			released[1] = released[2]
			released[2] = first
		}
		for (i = 1; i <= releases; i++) print released[i]
		releases = 0
	}
	/^mmap\(NULL, [0-9]+,/ {
		split($2, size, ",")
		if (size[1] + 0 >= 4194304) {
			name[$NF] = ++buffers == 1 ? "pattern buffer" : "read buffer"
			start[$NF] = number($NF)
			end[$NF] = start[$NF] + size[1]
			event("obtain " name[$NF])
		}
	}
	/^madvise\(/ {
		split($0, call, /[(), ]+/)
		from = number(call[2])
		for (mapping in name)
			if (from >= start[mapping] && from + call[3] <= end[mapping])
				event("advise " name[mapping] ": " call[3] " bytes, " \
				    (from % 2097152 ? "unaligned" : "2 MiB aligned") ", " call[4])
	}
	index($0, "openat(AT_FDCWD, \"" file "\"") == 1 {
		event("open test file: " ($NF ~ /^[0-9]+$/ ? "ok" : "failed"))
		if ($NF ~ /^[0-9]+$/) fd = $NF
	}
	fd != "" && $0 ~ "^close\\(" fd "\\)" { event("close test file") }
	/^munmap\(/ {
		split($1, call, /[(,]/)
		if (call[2] in name) {
			event("release " name[call[2]])
			delete name[call[2]]
		}
	}
	# The result can share its write with a message that has no line end.
	/^write\(1, ".*RESULT:/ { event("result line") }
	END { flush() }
	' "$scratch/trace"
}

# AddressSanitizer's allocator keeps freed buffers in quarantine rather than
# unmapping them, so the order of releases is only visible without it.
if [ "${SANITIZED:-}" = 1 ]; then
	not_run --inherent "lifecycle checks: AddressSanitizer's allocator keeps freed buffers in quarantine instead of unmapping them, so no release can be seen"
else
	# shellcheck disable=SC2054 # strace's own list of calls
	LIFECYCLE=(strace -qq -o "$scratch/trace" -s 200 -e signal=none -e trace=mmap,munmap,madvise,openat,close,write)
	advice='4194304 bytes, 2 MiB aligned, MADV_HUGEPAGE'
	buffers="obtain pattern buffer"$'\n'"obtain read buffer"$'\n'"advise pattern buffer: $advice"$'\n'"advise read buffer: $advice"
	ending=$'close test file\nrelease pattern buffer\nrelease read buffer\nresult line'
	file="$scratch/lifecycle"
	expect "lifecycle: passed run" 0 "$(bounded_head 1)$DROP$PASS" \
		"${LIFECYCLE[@]}" "$FILL_VERIFY" "$file" 1
	check "lifecycle: passed run releases everything before its result" diff -u \
		<(printf '%s\nopen test file: ok\n%s\n' "$buffers" "$ending") \
		<(lifecycle "$file")
	"${LIFECYCLE[@]}" "$FILL_VERIFY" /dev/zero 1 >/dev/null
	check "lifecycle: failed read-back releases everything before its result" diff -u \
		<(printf '%s\nopen test file: failed\nopen test file: ok\n%s\n' "$buffers" "$ending") \
		<(lifecycle /dev/zero)
	"${LIFECYCLE[@]}" "$FILL_VERIFY" "$scratch/missing/file" 1 >/dev/null
	check "lifecycle: failed open releases both buffers" diff -u \
		<(printf '%s\nopen test file: failed\nrelease pattern buffer\nrelease read buffer\nresult line\n' "$buffers") \
		<(lifecycle "$scratch/missing/file")
fi

# fault_on PATH SYSCALL:FAULT: sets FAULTED to the strace prefix that injects
# the fault into the calls on PATH.
fault_on()
{
	FAULTED=(strace -qq -o /dev/null -P "$1" -e trace="${2%%:*}" -e inject="$2")
}

# inject NAME STATUS EXPECTED SYSCALL:FAULT FILE ARGS...: runs the tool on
# FILE with the fault injected into the calls on FILE.
inject()
{
	local name=$1 status=$2 expected=$3 fault=$4 file=$5
	shift 5
	rm -f "$file"
	fault_on "$file" "$fault"
	expect "$name" "$status" "$expected" "${FAULTED[@]}" "$FILL_VERIFY" "$file" "$@"
}

f="$scratch/injected"
inject "EIO on the second write fails the run" 255 \
	"$(bounded_head 8)$(write_failed 5 "Input/output error")$FAIL" write:error=EIO:when=2 "$f" 8
inject "EIO on a write in fill mode fails the run" 255 \
	"$FILL_HEAD$(write_failed 5 "Input/output error")$FAIL" write:error=EIO:when=3 "$f" 0
inject "EINVAL on a write (a length direct I/O refuses) fails the run" 255 \
	"$(bounded_head 8)$(write_failed 22 "Invalid argument")$FAIL" write:error=EINVAL "$f" 8
inject "ENOSPC on the second write ends writing, the first chunk is verified" 0 \
	"$(bounded_head 12)$FULL$DROP$PASS" write:error=ENOSPC:when=2 "$f" 12
# A write that returns 0 stores nothing, and would be repeated for ever.
inject "a write that stores nothing ends writing like ENOSPC" 0 \
	"$(bounded_head 12)$FULL$DROP$PASS" write:retval=0:when=2+ "$f" 12
inject "a write that stores nothing ends fill mode" 0 \
	"${FILL_HEAD}$FULL$DROP$PASS" write:retval=0:when=3+ "$f" 0
check "the chunks before it were kept and verified" file_size_is "$f" $((8 * MIB))
# The sync after the write phase reports what write-back could not store.
for error in "5 Input/output error:EIO" "30 Read-only file system:EROFS" "28 No space left on device:ENOSPC"; do
	inject "${error#*:} on the sync after the write phase fails the run" 255 \
		"$(bounded_head 8)$(sync_failed "${error%:*}")$FAIL" fdatasync:error=${error#*:} "$f" 8
done
rm -f "$f"
expect "EIO on the sync after fill mode filled the storage fails the run" 255 \
	"${FILL_HEAD}$FULL$(sync_failed 5 "Input/output error")$FAIL" \
	strace -qq -o /dev/null -P "$f" -e trace=write,fdatasync -e inject=write:error=ENOSPC:when=3 \
	-e inject=fdatasync:error=EIO "$FILL_VERIFY" "$f" 0
inject "EIO on a read fails without a listing" 255 \
	"$(bounded_head 8)$DROP$MISMATCH$FAIL" read:error=EIO:when=2 "$f" 8
inject "a read that ends early (returns 0) fails" 255 \
	"$(bounded_head 8)$DROP$MISMATCH$FAIL" read:retval=0:when=2 "$f" 8
inject "a failed write seek is reported and the run goes on" 0 \
	"$(bounded_head 2)failed to set write offset 29 Illegal seek\\n$DROP$PASS" \
	lseek:error=ESPIPE:when=1 "$f" 2
# The read-back then starts at the end of what was written and reads
# nothing: the data is not verified, which is a failure.
inject "a failed read seek is reported and the unverified data fails" 255 \
	"$(bounded_head 2)failed to set read offset 29 Illegal seek\\n$DROP$MISMATCH$FAIL" \
	lseek:error=ESPIPE:when=2 "$f" 2
inject "no open accepted: both attempts fail" 255 \
	"$(bounded_head 1)$(retry_message "$f")start_tests: can't open any file descriptor for '$f'Failed to open file $f\\n$FAIL" \
	openat:error=EINVAL "$f" 1
inject "O_DIRECT refused, O_DSYNC accepted" 0 \
	"$(bounded_head 1)$(retry_message "$f")$DROP$PASS" \
	openat:error=EINVAL:when=1 "$f" 1

# The cache drop reports each failure without a line end and never stops
# the run. Its write and close can only be reached as root.
drop_fault()
{
	fault_on /proc/sys/vm/drop_caches "$3"
	expect "$1" 0 "$(bounded_head 1)$2$PASS" "${FAULTED[@]}" "$FILL_VERIFY" "$scratch/drop" 1
}
drop_fault "cache drop: refused open" "Failed to open the file to drop the page cache 13" \
	openat:error=EACCES
if [ "$(id -u)" = 0 ]; then
	drop_fault "cache drop: failed write" "Failed to write to drop the page cache -1 5" \
		write:error=EIO
	drop_fault "cache drop: failed close" "Failed to close page cache file -1 5" close:error=EIO
else
	not_run "cache drop write and close failures (need root)"
fi

finish
