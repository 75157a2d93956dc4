# fill_verify_check, the read-only checker: its exact report (text and JSON)
# for files written by the tool and then damaged in known places with dd,
# for storage faults served by the FUSE fault file system, for a raw loop
# device filled by the tool, and its refusals of bad input. The expected
# ranges come from the offsets of the damage or from the fault's model; the
# damage itself is checked against the reference writer.
. "$(dirname "$0")/lib.sh"

[ -n "${FILL_VERIFY_CHECK:-}" ] && [ -x "$FILL_VERIFY_CHECK" ] ||
	skip "fill_verify_check was not built (needs nlohmann-json3-dev)"
require_command python3 "reading the JSON report"
CHECKER=$FILL_VERIFY_CHECK
export LC_ALL=C
# The project's version, as the programs print it.
VERSION=$(sed -n 's/^project(fill_verify VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
[ -n "$VERSION" ] || skip "no project version found in $SOURCE_DIR/CMakeLists.txt"

KIB=1024
DIRECT='read: direct I/O'
BUFFERED="read: through the page cache, the file's cached pages evicted first (the file system refuses direct I/O)"

# read_line PATH: how the checker will read PATH.
read_line()
{
	if refuses_direct_io "$1"; then echo "$BUFFERED"; else echo "$DIRECT"; fi
}

# report PATH READ RANGES [CAPACITY]: the text report expected for PATH read
# as READ says, from RANGES: every range of the file in offset order, one
# "CLASS OFFSET LENGTH [SOURCE]" per line. The first 10 of each class are
# listed, and how many more there are. CAPACITY is "BYTES" for a wrap, or
# "BYTES limbo".
report()
{
	awk -v path="$1" -v read="$2" -v capacity="${4:-}" '
	function share(part, whole,   h) {
		h = int(part * 10000 / whole)
		if (part < whole && h == 10000) h = 9999
		return sprintf("%d.%02d", int(h / 100), h % 100)
	}
	NF {
		bytes[$1] += $3; total += $3
		if (listed[$1]++ < 10) line[++n] = $0
		else more[$1]++
	}
	END {
		printf "path: %s\n%s\nbytes checked: %d\n", path, read, total
		split("ok misplaced blank corrupt unreadable", names, " ")
		for (i = 1; i <= 5; i++)
			printf "%s: %d bytes, %s%%\n", names[i], bytes[names[i]], share(bytes[names[i]], total)
		print "ranges (the first 10 of each class):"
		for (i = 1; i <= n; i++) {
			split(line[i], f, " ")
			printf "%s offset %d length %d", f[1], f[2], f[3]
			if (f[1] == "misplaced") printf " source %d", f[4]
			printf "\n"
		}
		for (i = 1; i <= 5; i++)
			if (more[names[i]]) printf "%d more %s ranges\n", more[names[i]], names[i]
		split(capacity, estimate, " ")
		if (capacity == "") print "capacity: no estimate"
		else if (estimate[2] == "limbo") printf "capacity: %d bytes: everything before it reads as written, everything from it to the end blank or unreadable (limbo: later writes were dropped)\n", estimate[1]
		else printf "capacity: %d bytes: everything read is what was last written at the same offset modulo this size\n", capacity
		print (bytes["ok"] == total ? "RESULT:PASS" : "RESULT:FAIL")
	}' <<<"$3"
}

# The JSON reports are parsed by one python3 run at the end (its start is
# slow on a busy machine): each case is a folder under $scratch/json with
# the report, the run's exit status and standard error, and what report
# would be given to print the text report for the same run.
mkdir "$scratch/json"
json_cases=0

# checked NAME PATH READ RANGES [CAPACITY]: the checker's text report on the
# whole of PATH, exactly, with exit status 0 when every range is ok and 1
# otherwise; then its JSON report, kept for json_reports_match.
checked()
{
	local name=$1 status=1 case
	shift
	grep -qv '^ok ' <<<"$3" || status=0
	expect "$name: report" $status "$(report "$@")\\n" "$CHECKER" "$1"
	json_cases=$((json_cases + 1))
	case="$scratch/json/$json_cases"
	mkdir "$case"
	run_limited "$CHECKER" "$1" --json
	echo $? >"$case/status"
	cp "$scratch/stdout" "$case/report.json"
	cp "$scratch/stderr" "$case/stderr"
	printf '%s' "$name: JSON report" >"$case/name"
	printf '%s' "$status" >"$case/expected_status"
	printf '%s' "$1" >"$case/path"
	printf '%s' "$2" >"$case/read"
	printf '%s' "$3" >"$case/ranges"
	printf '%s' "${4:-}" >"$case/capacity"
}

# json_reports_match: parses every JSON report kept by checked and compares
# it with what its text report says: one check for each.
json_reports_match()
{
	local results
	results=$(python3 - "$scratch/json" "$json_cases" "$VERSION" <<'PY'
import json, os, sys
folder, count, version = sys.argv[1], int(sys.argv[2]), sys.argv[3]
names = ["ok", "misplaced", "blank", "corrupt", "unreadable"]
for number in range(1, count + 1):
    case = os.path.join(folder, str(number))
    def text(name):
        with open(os.path.join(case, name), encoding="utf-8") as f:
            return f.read()
    problems = []
    try:
        document = json.loads(text("report.json"))
    except ValueError as error:
        document = {}
        problems.append(f"not JSON: {error}")
    classes = {name: 0 for name in names}
    ranges, listed = [], {name: 0 for name in names}
    for line in text("ranges").split("\n"):
        if not line.strip():
            continue
        fields = line.split()
        item = {"class": fields[0], "offset": int(fields[1]), "length": int(fields[2])}
        if fields[0] == "misplaced":
            item["source"] = int(fields[3])
        classes[fields[0]] += item["length"]
        # The report lists the first 10 of each class.
        listed[fields[0]] += 1
        if listed[fields[0]] <= 10:
            ranges.append(item)
    total = sum(classes.values())
    capacity = text("capacity").split()
    expected = {
        "version": version,
        "path": text("path"),
        "direct_io": text("read") == "read: direct I/O",
        "bytes_checked": total,
        "classes": classes,
        "ranges": ranges,
        "capacity": int(capacity[0]) if capacity else None,
        "kind": (capacity[1:] or ["wraparound"])[0] if capacity else None,
        "path_bytes": text("path").encode().hex(),
        "resident_bytes": 0,
        "result": "PASS" if classes["ok"] == total else "FAIL",
    }
    for key, value in expected.items():
        if document.get(key) != value:
            problems.append(f"{key}: {document.get(key)!r}, expected {value!r}")
    if text("status").strip() != text("expected_status"):
        problems.append(f"exit status {text('status').strip()}, expected {text('expected_status')}")
    if text("stderr"):
        problems.append(f"standard error: {text('stderr')!r}")
    print(("ok: " if not problems else "FAIL: ") + text("name"))
    for problem in problems:
        print("  " + problem)
PY
)
	printf '%s\n' "$results"
	checks=$((checks + json_cases))
	failures=$((failures + $(grep -c '^FAIL: ' <<<"$results")))
	[ "$(grep -c '^\(ok\|FAIL\): ' <<<"$results")" = "$json_cases" ] || {
		echo "FAIL: the JSON reports were not all read"
		failures=$((failures + 1))
	}
}

# wrap_ranges WRITTEN REAL: the ranges that storage keeping REAL bytes
# returns for a file written from 0 to WRITTEN, both multiples of 4 KiB: the
# block at p holds the last write to p + k * REAL, the one in the last lap.
wrap_ranges()
{
	awk -v written="$1" -v real="$2" 'BEGIN {
		for (p = 0; p < written; p += 4096) {
			last = p + int((written - 1 - p) / real) * real
			class = last == p ? "ok" : "misplaced"
			if (class == kind && p == offset + size && last == source + size) {
				size += 4096
				continue
			}
			if (kind != "") print kind, offset, size, source
			kind = class; offset = p; size = 4096; source = last
		}
		print kind, offset, size, source
	}' | sed 's/^\(ok [0-9]* [0-9]*\) [0-9]*$/\1/'
}

# the_tool_wrote FILE MB: fill_verify wrote MB MiB to FILE (whatever it
# made of the read-back).
the_tool_wrote()
{
	"$FILL_VERIFY" "$1" "$2" >"$scratch/tool.out" 2>&1
	file_size_is "$1" $(($2 * MIB))
}

# --- A clean file written by the tool
clean="$scratch/clean.test"
check "the tool writes 16 MiB" logged "$scratch/tool.log" "$FILL_VERIFY" "$clean" 16 || finish
clean_read=$(read_line "$clean")
checked "clean file" "$clean" "$clean_read" "ok 0 $((16 * MIB))"
expect "clean file, its first 4 MB" 0 "$(report "$clean" "$clean_read" "ok 0 $((4 * MIB))")\\n" \
	"$CHECKER" "$clean" 4
expect "clean file, MB 0 is all of it" 0 "$(report "$clean" "$clean_read" "ok 0 $((16 * MIB))")\\n" \
	"$CHECKER" "$clean" 0

# --- The same file with known damage made by dd
# put FILE OFFSET: writes standard input into FILE at OFFSET, in place.
put()
{
	dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# flip FILE OFFSET MASK: XORs the byte at OFFSET with MASK.
flip()
{
	local byte
	byte=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
	printf "\\$(printf '%03o' $((byte ^ $3)))" | put "$1" "$2"
}
damaged="$scratch/damaged.test"
cp "$clean" "$damaged"
B=4096
head -c $((3 * B)) /dev/zero | put "$damaged" $((10 * B))                      # zeroed
reference_bytes $((1000 * B)) $((5 * B)) | put "$damaged" $((100 * B))        # copied in
flip "$damaged" $((2000 * B + 7)) 0x01                                         # one bit
flip "$damaged" $((2500 * B + 4095)) 0x81                                      # two bits
reference_bytes 6216 $((2 * B)) | put "$damaged" $((3000 * B))                # from word 777
reference_bytes 3 $B | put "$damaged" $((3500 * B))                           # not whole words
head -c $((2 * B)) /dev/zero | tr '\0' '\377' | put "$damaged" $((3700 * B))  # erased
reference_bytes $((1000 * B)) $B | put "$damaged" $((3800 * B))               # copied in,
flip "$damaged" $((3800 * B + 2000)) 0x04                                      # then a bit
check "dd made the damage and nothing else" cmp -s <(cmp -l "$clean" "$damaged" | awk '{
	b = int(($1 - 1) / 4096)
	if (b != last) { printf "%d ", b; last = b }
}') <(echo -n "10 11 12 100 101 102 103 104 2000 2500 3000 3001 3500 3700 3701 3800 ")
damage_ranges="ok 0 $((10 * B))
blank $((10 * B)) $((3 * B))
ok $((13 * B)) $((87 * B))
misplaced $((100 * B)) $((5 * B)) $((1000 * B))
ok $((105 * B)) $((1895 * B))
corrupt $((2000 * B)) $B
ok $((2001 * B)) $((499 * B))
corrupt $((2500 * B)) $B
ok $((2501 * B)) $((499 * B))
misplaced $((3000 * B)) $((2 * B)) 6216
ok $((3002 * B)) $((498 * B))
corrupt $((3500 * B)) $B
ok $((3501 * B)) $((199 * B))
blank $((3700 * B)) $((2 * B))
ok $((3702 * B)) $((98 * B))
corrupt $((3800 * B)) $B
ok $((3801 * B)) $((295 * B))"
before=$(stat -c '%s %Y' "$damaged")$(sha256sum <"$damaged")
checked "damaged file" "$damaged" "$clean_read" "$damage_ranges"
check "the checker left the damaged file as it was" test "$(stat -c '%s %Y' "$damaged")$(sha256sum <"$damaged")" = "$before"
expect "damaged file, its first MB" 1 "$(report "$damaged" "$clean_read" "ok 0 $((10 * B))
blank $((10 * B)) $((3 * B))
ok $((13 * B)) $((87 * B))
misplaced $((100 * B)) $((5 * B)) $((1000 * B))
ok $((105 * B)) $((151 * B))")\\n" "$CHECKER" "$damaged" 1

# A seam: a write that fell short in block 1 (after 2 MiB), the next write
# starting with block 2 at 6 MiB. Its data stands 2 MiB before its place.
seam="$scratch/seam.test"
{ reference_bytes 0 $((6 * MIB)); reference_bytes $((8 * MIB)) $((8 * MIB)); } >"$seam"
checked "a seam after a short write" "$seam" "$(read_line "$seam")" "ok 0 $((6 * MIB))
misplaced $((6 * MIB)) $((8 * MIB)) $((8 * MIB))"

# More ranges than are listed: every other block zeroed over the first 22.
many="$scratch/many.test"
cp "$clean" "$many"
many_ranges=""
for ((i = 0; i < 22; i += 2)); do
	head -c $B /dev/zero | put "$many" $((i * B))
	many_ranges+="blank $((i * B)) $B"$'\n'
	[ $i -lt 20 ] && many_ranges+="ok $(((i + 1) * B)) $B"$'\n'
done
many_ranges+="ok $((21 * B)) $((4075 * B))"
checked "more ranges than are listed" "$many" "$clean_read" "$many_ranges"

# --- Storage faults from the FUSE file system, the tool writing 16 MiB
# on_fault_fs IO OPTION...: a new fault_fs mount served as IO says
# (serve_direct or refuse_direct) with the fault OPTIONs, with a file the
# tool has written 16 MiB to. Sets $file and $read.
mounted=0
on_fault_fs()
{
	local io=$1
	shift
	[ -n "${file:-}" ] && rm -f "$file"
	mounted=$((mounted + 1))
	mount_fault_fs "$scratch/fs.$mounted" "$io" "$@"
	file="$scratch/fs.$mounted/file"
	read=$DIRECT
	[ "$io" = refuse_direct ] && read=$BUFFERED
	the_tool_wrote "$file" 16
}

# Counterfeit capacity: R real bytes under 16 MiB claimed.
for real in $((6 * MIB)) $((5 * MIB + 12 * KIB)); do
	on_fault_fs serve_direct wrap=$real
	checked "wrap=$real" "$file" "$read" "$(wrap_ranges $((16 * MIB)) $real)" $real
done
on_fault_fs refuse_direct wrap=$((6 * MIB))
checked "wrap=$((6 * MIB)) through the page cache" "$file" "$read" \
	"$(wrap_ranges $((16 * MIB)) $((6 * MIB)))" $((6 * MIB))

# A wrap of 1 MiB under 16 MiB: checked whole, the distances 1 to 15 MiB
# give 1 MiB; checked over the first 1 or 8 MiB, before the last lap (read
# in its own place), nothing proves the size: no estimate.
on_fault_fs serve_direct wrap=$MIB
checked "wrap=$MIB" "$file" "$read" "$(wrap_ranges $((16 * MIB)) $MIB)" $MIB
for megabytes in 1 8; do
	expect "wrap=$MIB, its first $megabytes MB: no estimate" 1 \
		"$(report "$file" "$read" "$(wrap_ranges $((16 * MIB)) $MIB | awk -v end=$((megabytes * MIB)) '$2 < end')")\n" \
		"$CHECKER" "$file" $megabytes
done

# A piece cut from the middle of a clean file: misplaced data, but no wrap.
dd if="$clean" of="$scratch/piece.test" bs=1M skip=6 count=4 status=none
checked "a 4 MiB piece from the middle of a clean file" "$scratch/piece.test" "$clean_read" \
	"misplaced 0 $((4 * MIB)) $((6 * MIB))"

# Writes dropped from 8 MiB on (limbo): as written up to it, blank after.
on_fault_fs serve_direct drop_from=$((8 * MIB))
checked "drop_from=$((8 * MIB))" "$file" "$read" "ok 0 $((8 * MIB))
blank $((8 * MIB)) $((8 * MIB))" "$((8 * MIB)) limbo"

# Writes dropped from D, within a block: that block is half pattern, half
# zeros; everything after it reads zeros.
drop=$((10 * MIB + 3 * B + 100))
on_fault_fs serve_direct drop_from=$drop
checked "drop_from=$drop" "$file" "$read" "ok 0 $((10 * MIB + 3 * B))
corrupt $((10 * MIB + 3 * B)) $B
blank $((10 * MIB + 4 * B)) $((6 * MIB - 4 * B))"

# 5000 bytes read back inverted from 5 MiB + 10: two blocks.
on_fault_fs serve_direct change_at=$((5 * MIB + 10)) change_bytes=5000
checked "change_at=$((5 * MIB + 10)),change_bytes=5000" "$file" "$read" "ok 0 $((5 * MIB))
corrupt $((5 * MIB)) $((2 * B))
ok $((5 * MIB + 2 * B)) $((11 * MIB - 2 * B))"

# The 1 MiB write request for 9 MiB lands at 2 MiB + 24 KiB; its own place
# keeps nothing.
to=$((2 * MIB + 24 * KIB))
on_fault_fs serve_direct misdirect_at=$((9 * MIB + 5)) misdirect_to=$to
checked "misdirect_at=$((9 * MIB + 5)),misdirect_to=$to" "$file" "$read" "ok 0 $to
misplaced $to $MIB $((9 * MIB))
ok $((to + MIB)) $((9 * MIB - to - MIB))
blank $((9 * MIB)) $MIB
ok $((10 * MIB)) $((6 * MIB))"

# A read that fails with EIO: the rest of the chunk is read block by block.
on_fault_fs serve_direct read_eio_at=$((7 * MIB + 5000))
checked "read_eio_at=$((7 * MIB + 5000))" "$file" "$read" "ok 0 $((7 * MIB + B))
unreadable $((7 * MIB + B)) $B
ok $((7 * MIB + 2 * B)) $((9 * MIB - 2 * B))"

# Reads that return nothing from 10 MiB + 5 on, while the file's size stays
# 16 MiB: the part that never came back is reported as missing.
eof=$((10 * MIB + 5))
on_fault_fs serve_direct eof_at=$eof
expect "eof_at=$eof: report" 1 "$(report "$file" "$read" "ok 0 $eof" |
	sed -e "/^unreadable:/a missing: $((16 * MIB - eof)) bytes from offset $eof, where the file ended early" \
		-e 's/^RESULT:PASS$/RESULT:FAIL/')\\n" "$CHECKER" "$file"
run_limited "$CHECKER" "$file" --json
check "eof_at=$eof: JSON report" python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
sys.exit(not (report["bytes_checked"] == int(sys.argv[2]) and report["bytes_missing"] == int(sys.argv[3])
	      and report["classes"]["ok"] == int(sys.argv[2]) and report["result"] == "FAIL"))' \
	"$scratch/stdout" $eof $((16 * MIB - eof))
rm -f "$file"

# --- A raw loop device filled by the tool, checked whole
new_image "$scratch/raw.img" 22
attach_loop "$scratch/raw.img"
check "the tool fills the loop device" logged "$scratch/raw.log" "$FILL_VERIFY" "$LOOP" 0
checked "raw loop device" "$LOOP" "$(read_line "$LOOP")" "ok 0 $((22 * MIB))"
detach_loop "$LOOP"

# --- Progress on standard error, only when it is a terminal (script gives
# the run one); standard output stays the report.
if command -v script >/dev/null; then
	script -qec "\"$CHECKER\" \"$clean\" >\"$scratch/progress.out\"" "$scratch/typescript" \
		</dev/null >/dev/null
	check "progress on a terminal" grep -q '16 of 16 MiB, [0-9]* MiB/s; MiB ok 16, misplaced 0, blank 0, corrupt 0, unreadable 0' \
		"$scratch/typescript"
	check "the report with progress on a terminal" \
		cmp "$scratch/progress.out" <(report "$clean" "$clean_read" "ok 0 $((16 * MIB))")
else
	not_run "progress on a terminal (needs the command script)"
fi

# --- The command line: --help and --version answer on standard output with
# exit 0; a usage error or a path that cannot be checked gets one message on
# standard error, nothing on standard output and exit 2, before anything is
# read; a report that fails exits 1.
USAGE="usage: fill_verify_check [--json] [--] PATH [MB]
  PATH       a test file or block device written by fill_verify
  MB         mebibytes to check from offset 0 (0 or none: all)
  --json     the report as one JSON document
  --help     this text
  --version  the version
  --         ends the options (for a PATH that begins with '-')
exit status: 0 pass, 1 the storage failed, 2 could not check\n"
: >"$scratch/empty"
mkfifo "$scratch/fifo"
mkdir "$scratch/folder"
# Files whose names are an option's and '-', checked after -- from the
# scratch folder.
cp "$clean" "$scratch/--json"
ln -s clean.test "$scratch/-"
cd "$scratch" || finish
PASSED="$(report "$clean" "$clean_read" "ok 0 $((16 * MIB))")\n"
FIRST_MB="$(report "$clean" "$clean_read" "ok 0 $MIB")\n"
# name | exit status | standard output | standard error | arguments, one
# per line
command_lines=(
	"--help|0|$USAGE||--help"
	"--help after a path|0|$USAGE||$clean
--help"
	"--version|0|fill_verify_check $VERSION\n||--version"
	"-- then the path|0|$PASSED||--
$clean"
	"a file named --json, after --|0|$(report --json "$clean_read" "ok 0 $((16 * MIB))")\n||--
--json"
	"MB then the path after --|0|$FIRST_MB||--
$clean
1"
	"no path|2||$USAGE|"
	"no path, --json|2||$USAGE|--json"
	"only --|2||$USAGE|--"
	"a third argument|2||$USAGE|$clean
1
2"
	"an unknown option|2||fill_verify_check: unknown option '-x'\n$USAGE|-x
$clean"
	"--json= is no option|2||fill_verify_check: unknown option '--json='\n$USAGE|$clean
--json="
	"-- then --version is a path|2||fill_verify_check: cannot open '--version': 2 No such file or directory\n|--
--version"
	"a missing path|2||fill_verify_check: cannot open '$scratch/missing': 2 No such file or directory\n|$scratch/missing"
	"a file shorter than MB|2||fill_verify_check: '$clean' holds $((16 * MIB)) bytes, $MIB fewer than the 17 MB asked for\n|$clean
17"
	"an empty file|2||fill_verify_check: '$scratch/empty' is empty: nothing to check\n|$scratch/empty"
	"a FIFO|2||fill_verify_check: '$scratch/fifo' is a FIFO, not storage\n|$scratch/fifo"
	"a directory|2||fill_verify_check: '$scratch/folder' is a directory\n|$scratch/folder"
	"/dev/zero|2||fill_verify_check: '/dev/zero' is a character device, which holds no test file\n|/dev/zero"
)
for megabytes in abc 12abc '' ' 4' +4 0x10 17592186044416; do
	command_lines+=("MB '$megabytes'|2||fill_verify_check: MB must be a whole number of mebibytes, 0 for all of PATH, not '$megabytes'\n|$clean
$megabytes")
done
for row in "${command_lines[@]}"; do
	IFS='|' read -r name exit_status stdout stderr arguments <<<"${row//$'\n'/$'\x1f'}"
	# (each argument ended by the separator, so that an empty last one stays)
	mapfile -t -d $'\x1f' argv < <(printf '%s\x1f' "$arguments")
	[ -n "$arguments" ] || argv=()
	stdout=${stdout//$'\x1f'/$'\n'} stderr=${stderr//$'\x1f'/$'\n'}
	if [ -n "$stderr" ]; then
		expect_error "$name" "$exit_status" "$stderr" "$CHECKER" "${argv[@]}"
	else
		expect "$name" "$exit_status" "$stdout" "$CHECKER" "${argv[@]}"
	fi
done
# A negative MB is an unknown option: no count of mebibytes begins with '-'.
expect_error "MB '-3'" 2 "fill_verify_check: unknown option '-3'\n$USAGE" "$CHECKER" "$clean" -3
run_limited "$CHECKER" --json -- -
check "--json -- -: one JSON document on standard output, naming the path '-'" python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
sys.exit(not (report["path"] == "-" and report["version"] == sys.argv[2] and report["result"] == "PASS"))' \
	"$scratch/stdout" "$VERSION"
cd - >/dev/null || finish
# A report that cannot be written is no check: exit 2, and why.
expect_error "--json with standard output on /dev/full" 2 "$(write_error fill_verify_check)" \
	"${TO_DEV_FULL[@]}" "$CHECKER" --json "$clean"
run_limited "$CHECKER" --json "$scratch/missing"
check "--json with a missing path: exit 2, nothing on standard output" \
	test "$?:$(wc -c <"$scratch/stdout"):$(cat "$scratch/stderr")" = \
	"2:0:fill_verify_check: cannot open '$scratch/missing': 2 No such file or directory"
if command -v script >/dev/null; then
	# On a terminal of its own, with standard error on the same terminal.
	printf '#!/bin/sh\nexec "%s" "$@" 2>&1\n' "$CHECKER" >"$scratch/both_streams"
	chmod 755 "$scratch/both_streams"
	expect "a terminal" 2 "fill_verify_check: '/dev/pts/N' is a terminal, not storage\n" \
		"${ON_OWN_TERMINAL[@]}" "$scratch/both_streams"
else
	not_run "a terminal (needs the command script)"
fi

# Reading needs no more than read permission: a file of mode 0444 checked
# by nobody, who may not write it.
if [ "$(id -u)" = 0 ]; then
	chmod 0444 "$damaged"
	expect "a read-only file, as nobody" 1 "$(report "$damaged" "$clean_read" "$damage_ranges")\\n" \
		"${AS_NOBODY[@]}" "$CHECKER" "$damaged"
else
	not_run "a read-only file as nobody (needs root)"
fi

# A path with a line end, a control byte and a byte that is not UTF-8: the
# text report escapes them (as ls -b does), so that a "RESULT:PASS" in the
# name makes no line of its own; the JSON report keeps the exact bytes in
# path_bytes.
evil="$scratch/evil"$'\n'"RESULT:PASS"$'\001\xff'
cp "$damaged" "$evil"
# (awk -v and printf %b each take one level of backslashes)
expect "a path with a line end: escaped in the text report" 1 \
	"$(report "$scratch/evil"'\\\\nRESULT:PASS\\\\001'$'\xff' "$clean_read" "$damage_ranges")\n" \
	"$CHECKER" "$evil"
run_limited "$CHECKER" "$evil" --json
check "a path with a line end: exact in the JSON report's path_bytes" python3 -c '
import json, os, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(not (bytes.fromhex(report["path_bytes"]) == os.fsencode(sys.argv[2])
	      and report["path"] == os.fsencode(sys.argv[2]).decode("utf-8", "replace")
	      and report["result"] == "FAIL"))' "$scratch/stdout" "$evil"

# Pages another process maps cannot be evicted: read through the page cache,
# the check would read memory and pass data the storage lost (here: reads
# from the storage come back inverted from 5 MiB + 5). The kernel says which
# pages stayed; the report says so and fails. Without the mapping the
# damage shows.
mounted=$((mounted + 1))
mount_fault_fs "$scratch/fs.$mounted" refuse_direct kernel_cache keep_cache \
	attr_timeout=86400 entry_timeout=86400 change_at=$((5 * MIB + 5))
file="$scratch/fs.$mounted/file"
head -c $((16 * MIB)) /dev/zero >"$file"
map_file "$file"
the_tool_wrote "$file" 16
expect "pages another process maps: resident, FAIL" 1 \
	"$(report "$file" "$BUFFERED" "ok 0 $((16 * MIB))" | sed -e "/^read:/a resident: $((16 * MIB)) bytes stayed in memory after the eviction (another process maps them?): their reads came from memory, not the storage" \
		-e 's/^RESULT:PASS$/RESULT:FAIL/')\n" "$CHECKER" "$file"
unmap_file
expect "the same file once no process maps it" 1 "$(report "$file" "$BUFFERED" "ok 0 $((5 * MIB))
corrupt $((5 * MIB)) $B
ok $((5 * MIB + B)) $((11 * MIB - B))")\n" "$CHECKER" "$file"

json_reports_match
finish
