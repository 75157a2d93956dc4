# The README's quick starts for a stick and for a lab bench, run exactly as
# the README shows them. Each is the `console` block after a line
# "<!-- quick-start: NAME -->": lines that begin with "$ " are commands,
# the lines under a command are what it prints ("..." stands for any number
# of lines). Only the device and the mount point are put in for fixtures of
# the test's own: /dev/sdX is a loop device over an image, /mnt/test an ext4
# image on a loop device; `sudo` runs the command as it is (the test runs
# as root). The commands run in bash from a scratch folder, with the
# programs of this build first in PATH; what they print on standard output
# and standard error together is compared.
. "$(dirname "$0")/lib.sh"

require_root "a loop device for the stick, a loop-mounted ext4 for the lab bench"
require_command python3 "reading the README's blocks"
require_command lsblk "the stick's first command"
[ -n "${FILL_VERIFY_CHECK:-}" ] && [ -x "$FILL_VERIFY_CHECK" ] ||
	skip "fill_verify_check was not built (needs nlohmann-json3-dev)"
: "${SOURCE_DIR:?SOURCE_DIR must name the source directory of the project}"
readme="$SOURCE_DIR/README.md"
requirements_done

# The programs under the names the README uses.
bin="$scratch/bin"
mkdir "$bin"
ln -s "$FILL_VERIFY" "$bin/fill_verify"
ln -s "$FILL_VERIFY_CHECK" "$bin/fill_verify_check"
probe=''
[ -n "${FILL_VERIFY_PROBE:-}" ] && [ -x "$FILL_VERIFY_PROBE" ] &&
	probe=$FILL_VERIFY_PROBE && ln -s "$probe" "$bin/fill_verify_probe"

# split_blocks: each marked block of the README as files in $scratch/blocks:
# NAME.N.command and NAME.N.expected, N from 1 in the README's order.
split_blocks()
{
	python3 - "$readme" "$scratch/blocks" <<'PY'
import os, re, sys
readme, folder = sys.argv[1], sys.argv[2]
os.makedirs(folder)
lines = open(readme, encoding="utf-8").read().split("\n")
found = 0
for at, line in enumerate(lines):
    marker = re.fullmatch(r"<!-- quick-start: ([a-z]+) -->", line)
    if not marker:
        continue
    name = marker.group(1)
    if lines[at + 1] != "```console":
        sys.exit(f"the block after the marker {name} is not a console block")
    end = lines.index("```", at + 2)
    number = 0
    for text in lines[at + 2:end]:
        if text.startswith("$ "):
            number += 1
            found += 1
            with open(f"{folder}/{name}.{number}.command", "w") as f:
                f.write(text[2:] + "\n")
            open(f"{folder}/{name}.{number}.expected", "w").close()
        elif number:
            with open(f"{folder}/{name}.{number}.expected", "a") as f:
                f.write(text + "\n")
        else:
            sys.exit(f"block {name} begins with output, not a command")
print(found)
PY
}

# matches EXPECTED ACTUAL: ACTUAL's lines are EXPECTED's, where a line "..."
# in EXPECTED stands for any number of lines.
matches()
{
	python3 - "$1" "$2" <<'PY' || { diff -u --label README --label actual "$1" "$2" | sed 's/^/  /'; return 1; }
import re, sys
expected = open(sys.argv[1]).read().split("\n")[:-1]
actual = open(sys.argv[2]).read().split("\n")[:-1]
pattern = "".join("(?:.*\n)*?" if line == "..." else re.escape(line + "\n") for line in expected)
sys.exit(0 if re.fullmatch(pattern, "".join(line + "\n" for line in actual)) else 1)
PY
}

# run_block NAME: runs the commands of block NAME in order, each compared
# with the README's lines under it.
run_block()
{
	local name=$1 command number
	for command in "$scratch/blocks/$name".*.command; do
		number=${command%.command}
		number=${number##*.}
		command=$(<"$command")
		case $command in
		*fill_verify_probe*)
			[ -n "$probe" ] || {
				not_run "$name: '$command' (FILL_VERIFY_PROBE names no probe binary)"
				continue
			}
			;;
		esac
		echo "  $name $number: $command"
		command=${command//\/dev\/sdX/$stick}
		command=${command//\/mnt\/test/$lab}
		(cd "$scratch/cwd" && PATH="$bin:$PATH" timeout "$RUN_TIME_LIMIT" \
			bash -c 'sudo() { "$@"; }; '"$command" >"$scratch/$name.$number.out" 2>&1)
		# The fixtures' names back to the README's, for the comparison.
		sed -i -e "s,$lab,/mnt/test,g" -e "s,$stick,/dev/sdX,g" "$scratch/$name.$number.out"
		check "$name: '$(<"$scratch/blocks/$name.$number.command")' prints what the README shows" \
			matches "$scratch/blocks/$name.$number.expected" "$scratch/$name.$number.out"
	done
}

mkdir "$scratch/cwd"
check "the README has marked quick-start blocks" test "$(split_blocks)" -ge 1 || finish
check "the README has the stick's block" test -e "$scratch/blocks/stick.1.command"
check "the README has the lab bench's block" test -e "$scratch/blocks/lab.1.command"

# The stick: a 64 MiB loop device, written whole.
new_image "$scratch/stick.img" 64
attach_loop "$scratch/stick.img"
stick=$LOOP
lab=/nonexistent
run_block stick
check "the stick's full test wrote the pattern over the whole device" same_as_reference "$stick" $((64 * MIB))

# The lab bench: an ext4 file system of 160 MiB.
lab="$scratch/lab"
mount_ext4 "$lab" 128
run_block lab
check "the lab bench's JSON report is one document that passed" python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
sys.exit(not (report["result"] == "PASS" and report["path"] == sys.argv[2] and report["classes"]["ok"] > 100 << 20))' \
	"$scratch/cwd/report.json" "$lab/fv.bin"

finish
