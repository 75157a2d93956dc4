# Failures forced through the process's own resource limits, on real kernel
# paths: a file size limit (EFBIG, and a short write below it) and an
# address space too small for the two buffers.
. "$(dirname "$0")/lib.sh"

# Runs "$@" with SIGXFSZ ignored and a file size limit of $0 KiB, so that a
# write past the limit fails with EFBIG instead of killing the process.
FILE_LIMIT='trap "" XFSZ && ulimit -f "$0" && exec "$@"'

# The limit at a chunk boundary: two whole writes, then EFBIG.
file="$scratch/limit.8"
expect "EFBIG at a chunk boundary fails the run" 255 \
	"$(bounded_head 16)$(write_failed 27 "File too large")$FAIL" \
	bash -c "$FILE_LIMIT" 8192 "$FILL_VERIFY" "$file" 16
check "EFBIG: the two chunks before the limit were written" file_size_is "$file" $((8 * MIB))

# The limit inside a chunk: that write comes back short, the next one fails.
file="$scratch/limit.6"
expect "EFBIG after a short write fails the run" 255 \
	"$(bounded_head 16)$(write_failed 27 "File too large")$FAIL" \
	bash -c "$FILE_LIMIT" 6144 "$FILL_VERIFY" "$file" 16
check "EFBIG: the short write stored its part" file_size_is "$file" $((6 * MIB))
check "EFBIG: the short write stored the pattern" same_as_reference "$file" $((6 * MIB))

# Fill mode stops only at ENOSPC: any other write error is a failure.
expect "EFBIG fails a fill-mode run too" 255 "${FILL_HEAD}$(write_failed 27 "File too large")$FAIL" \
	bash -c "$FILE_LIMIT" 4096 "$FILL_VERIFY" "$scratch/limit.fill" 0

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
