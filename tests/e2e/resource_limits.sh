# Failures forced through the process's own resource limits, on real kernel
# paths: a file size limit (EFBIG, and a short write below it) and an
# address space too small for the two buffers.
. "$(dirname "$0")/lib.sh"

# A file size limit (ulimit -f) is no more room for the file, as on a FAT
# file system at 4 GiB: the writes end as on a full file system, with a line
# that names the limit, and what was written is verified. The signal of the
# limit (SIGXFSZ) is left at its default, which would kill the run: the tool
# ignores it itself. A write that crosses the limit comes back short first.
FILE_LIMIT='ulimit -f "$0" && exec "$@"'
limited() { echo "the file can grow no further at $(($1 * MIB)) bytes: 27 File too large\\n$FULL"; }

# KIB MB BYTES_WRITTEN: the limit, the count asked for (0: fill mode), the
# bytes written and verified.
for row in "8192 16 8" "6144 16 6" "4096 0 4"; do
	set -- $row
	head=$FILL_HEAD
	[ "$2" = 0 ] || head=$(bounded_head "$2")
	file="$scratch/limit.$1.$2"
	expect "a $1 KiB file size limit, $2 MB asked: the part below it is tested" 0 \
		"$head$(limited "$3")$DROP$PASS" bash -c "$FILE_LIMIT" "$1" "$FILL_VERIFY" "$file" "$2"
	check "a $1 KiB file size limit: the file holds the pattern up to it" \
		same_as_reference "$file" $(($3 * MIB))
	check "a $1 KiB file size limit: nothing beyond it" file_size_is "$file" $(($3 * MIB))
done

# 6 MiB of address space loads the program but cannot hold two 4 MiB
# buffers: the run ends before opening anything, with no result line. Under
# AddressSanitizer, which reserves terabytes of shadow memory, the same
# refusal comes from its allocator's own size limit; its warnings about the
# refused requests go to a log, which must hold nothing else.
if [ "${SANITIZED:-}" = 1 ]; then
	NO_MEMORY=(env "ASAN_OPTIONS=${ASAN_OPTIONS:-}:allocator_may_return_null=1:max_allocation_size_mb=3:log_path=$scratch/asan")
else
	NO_MEMORY=(bash -c 'ulimit -v 6144 && exec "$@"' bash)
fi
expect "buffers that cannot be had end the run without a result" 255 \
	"$(bounded_head 1)failed to allocate memory\\n" \
	"${NO_MEMORY[@]}" "$FILL_VERIFY" "$scratch/no_memory" 1
check "no file is created without buffers" test ! -e "$scratch/no_memory"
if [ "${SANITIZED:-}" = 1 ]; then
	check "the sanitizer only refused the two buffers" \
		test "$(grep -hvc 'WARNING: AddressSanitizer failed to allocate 0x400000 bytes' "$scratch"/asan.*)" = 0
fi

finish
