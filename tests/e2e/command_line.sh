# The command line: usage, how the megabyte count selects the mode, extra
# arguments, and a file that cannot be opened. Needs no root: fill mode runs
# on /dev/full, bounded runs on a file in a scratch folder.
. "$(dirname "$0")/lib.sh"

usage()
{
	echo "not enough arguments, call using $1 path_to_file MB_to_fill\\npath_to_file   path to the file to use.\\nMb_to_fill     Number of Megabytes to write. Write until error ifset to 0\\n"
}

expect "usage without arguments" 255 "$(usage "$FILL_VERIFY")" "$FILL_VERIFY"
expect "usage with only the path" 255 "$(usage "$FILL_VERIFY")" "$FILL_VERIFY" "$scratch/unused"
expect "usage names the program as invoked" 255 "$(usage custom-name)" \
	bash -c 'exec -a custom-name "$0" "$@"' "$FILL_VERIFY" "$scratch/unused"
check "usage creates no file" test ! -e "$scratch/unused"

# --help and --version answer only as the one argument; any other single
# argument is the usage error it always was.
version=$(sed -n 's/^project(fill_verify VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
HELP='usage: fill_verify PATH MB
  PATH  the test file, created when missing, never truncated,
        or a block device (whose data is destroyed)
  MB    mebibytes to write and verify, read as atoi reads it:
        digits up to the first other character, so 1G is 1 MB;
        0, a negative count or no digits: fill the file system
The run ends with RESULT:PASS (exit 0) or RESULT:FAIL (exit 255).
fill_verify --version prints the version.\n'
HELP=${HELP//$'\n'/\\n}
mkdir "$scratch/cwd"
# argument | exit status | standard output
for row in "--help|0|$HELP" "--version|0|fill_verify $version\n" \
	"-h|255|$(usage "$FILL_VERIFY")" "--Help|255|$(usage "$FILL_VERIFY")" \
	"--version=1|255|$(usage "$FILL_VERIFY")" "-|255|$(usage "$FILL_VERIFY")"; do
	IFS='|' read -r argument exit_status output <<<"$row"
	expect "'$argument' alone" "$exit_status" "$output" bash -c 'cd "$1" && exec "$0" "$2"' "$FILL_VERIFY" "$scratch/cwd" "$argument"
done
check "the version is the project's" test -n "$version"
# Standard output on /dev/full: the exit status stays the run's, and
# standard error says the output was lost.
# name | exit status | arguments | the diagnostic before it
for row in "a passing run|0|$scratch/to_full 1|" \
	"a failing run|255|$scratch/no/such/dir/file 1|fill_verify: cannot create '$scratch/no/such/dir/file' (No such file or directory): its folder does not exist; create it or correct the path\\n" \
	"--version|0|--version|"; do
	IFS='|' read -r name exit_status arguments said <<<"$row"
	# shellcheck disable=SC2086 # the arguments split on purpose
	expect_error "$name with standard output on /dev/full" "$exit_status" "$said$(write_error fill_verify)" \
		"${TO_DEV_FULL[@]}" "$FILL_VERIFY" $arguments
done
check "--help and --version created no file" test -z "$(ls -A "$scratch/cwd")"

# A first argument that begins with "--" is an option mistyped, never a file
# to fill: a usage error (the usage text, exit 255) with a hint on standard
# error, and nothing created or written in the current folder. A single "-"
# still begins a path, and the count is still read as atoi reads it. A
# file-size limit of 64 MiB keeps a build that took "--version extra" for
# a path and a fill from filling the disk that holds the scratch folder.
hint()
{
	echo "fill_verify: '$1' is not an option: fill_verify takes only --help or --version, alone; to use a file of that name, write ./$1\\n"
}
# arguments | exit status | standard output | standard error | what is left in the folder
for row in "--version extra|255|$(usage "$FILL_VERIFY")|$(hint --version)|" \
	"--json 10|255|$(usage "$FILL_VERIFY")|$(hint --json)|" \
	"--x 5|255|$(usage "$FILL_VERIFY")|$(hint --x)|" \
	"--help 1|255|$(usage "$FILL_VERIFY")|$(hint --help)|" \
	"-- 1|255|$(usage "$FILL_VERIFY")|$(hint --)|" \
	"--json|255|$(usage "$FILL_VERIFY")|$(hint --json)|" \
	"-odd.bin 5|0|$(bounded_head 5)$DROP$PASS|${DROP:+$(drop_refused)}|-odd.bin" \
	"./--json 2|0|$(bounded_head 2)$DROP$PASS|${DROP:+$(drop_refused)}|--json"; do
	IFS='|' read -r arguments status output errors left <<<"$row"
	read -ra words <<<"$arguments"
	rm -rf "$scratch/typo" && mkdir "$scratch/typo"
	expect_both "'$arguments'" "$status" "$output" "$errors" \
		bash -c 'ulimit -f 65536 && cd "$1" && shift && exec "$@"' "$FILL_VERIFY" "$scratch/typo" "$FILL_VERIFY" "${words[@]}"
	check "'$arguments' left only '$left' in the folder" test "$(ls -A "$scratch/typo")" = "$left"
	[ -z "$left" ] || check "'$arguments' wrote the pattern into $left" \
		same_as_reference "$scratch/typo/$left" $((${words[1]} * MIB))
done

# Everything atoi reads as 0 or less selects fill mode, as does a number
# below the smallest int. /dev/full refuses direct I/O, and fill mode refuses
# a character device (it would never fill /dev/null or /dev/zero).
full_fill="${FILL_HEAD}$(retry_message /dev/full)start_tests: '/dev/full' is a character device, which fill mode cannot fill: give a number of megabytes\\nFailed to open file /dev/full\\n$FAIL"
for count in 0 -3 abc '' ' -0' 0x10 -2147483649 -99999999999999999999; do
	expect "fill mode for count '$count'" 255 "$full_fill" "$FILL_VERIFY" /dev/full "$count"
done

# Above the largest int atoi would wrap the count (4294967297 to 1 MB, or
# to a negative number and fill mode): such a count is refused, before
# anything is announced or opened. The path is in a missing folder, so that
# a count taken by mistake cannot write anything.
for count in 2147483648 4294967297 ' +4294967297x' 99999999999999999999; do
	expect "count '$count' beyond int is refused" 255 \
		"MB_to_fill '$count' is too large: the largest is 2147483647\\n" \
		"$FILL_VERIFY" "$scratch/no/such/dir/file" "$count"
done

# atoi: leading blanks and a sign are taken, anything after the digits is not.
for case in '12abc:12' ' 3:3' '+2:2' '5 MB:5'; do
	count=${case%%:*} megabytes=${case##*:}
	file="$scratch/count.$megabytes"
	expect "bounded mode for count '$count'" 0 "$(bounded_head "$megabytes")$DROP$PASS" \
		"$FILL_VERIFY" "$file" "$count"
	check "count '$count' wrote $megabytes MiB of pattern" same_as_reference "$file" $((megabytes * MIB))
	check "count '$count' wrote nothing more" file_size_is "$file" $((megabytes * MIB))
done

expect "arguments after the count are ignored" 0 "$(bounded_head 2)$DROP$PASS" \
	"$FILL_VERIFY" "$scratch/extra" 2 9 --fill extra
check "extra arguments did not change the size" file_size_is "$scratch/extra" $((2 * MIB))

missing="$scratch/no/such/dir/file"
expect "open in a missing directory fails with ENOENT" 255 \
	"$(bounded_head 1)start_tests: error 2 opening file descriptor for '$missing'Failed to open file $missing\\n$FAIL" \
	"$FILL_VERIFY" "$missing" 1
expect "open failure in fill mode" 255 \
	"${FILL_HEAD}start_tests: error 2 opening file descriptor for '$missing'Failed to open file $missing\\n$FAIL" \
	"$FILL_VERIFY" "$missing" 0

# Fill mode on the file system of /, /var, /usr or /home with standard
# input on a terminal: it says what it fills and waits 5 seconds, saying
# Ctrl-C stops it; a SIGINT then ends the run before a byte is written. A
# file-size limit of 1 MiB keeps a build that did not wait from filling the
# disk.
system_folder=''
for folder in / /var /usr /home; do
	[ -d "$folder" ] && [ "$(stat -c %d "$folder")" = "$(stat -c %d "$scratch")" ] &&
		system_folder=$folder && break
done
if [ -z "$system_folder" ]; then
	not_run "the pause before filling a system file system (the scratch folder $scratch is on none)"
elif ! command -v python3 >/dev/null; then
	not_run "the pause before filling a system file system (needs python3)"
else
	bash -c 'ulimit -f 1024 && exec "$@"' bash python3 "$SOURCE_DIR/tests/helpers/on_terminal.py" \
		"$scratch/system.stdout" --stdin --signal 'INT:Ctrl-C stops it' \
		"$FILL_VERIFY" "$scratch/system_fill.bin" 0 | tr -d '\r' >"$scratch/system.stderr"
	check "a system file system: SIGINT in the pause ends the run (128 + 2)" test "${PIPESTATUS[0]}" = 130
	check "a system file system: nothing was written" test ! -s "$scratch/system_fill.bin"
	check "a system file system: standard output is the announcement" \
		cmp "$scratch/system.stdout" <(printf '%b' "$FILL_HEAD")
	check "a system file system: it says what it fills" grep -qxE \
		"fill_verify: filling the file system on .* \([0-9]+\.[0-9] [MG]B free\)" \
		<(sed -n 1p "$scratch/system.stderr")
	check "a system file system: then that it waits" test "$(sed -n 2p "$scratch/system.stderr")" = \
		"fill_verify: that file system holds $system_folder, which the system needs room on; starting in 5 seconds, Ctrl-C stops it"
fi
rm -f "$scratch/system_fill.bin"

# A relative path is used as given, from the current folder.
expect "relative path" 0 "$(bounded_head 1)$DROP$PASS" \
	bash -c 'cd "$1" && exec "$0" relative.test 1' "$FILL_VERIFY" "$scratch"
check "relative path names a file in the current folder" same_as_reference "$scratch/relative.test" $MIB

finish
