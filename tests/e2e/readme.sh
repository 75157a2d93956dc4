# The README's quick starts, run as the README shows them. The stick's and
# the lab bench's are the `console` blocks after a line
# "<!-- quick-start: NAME -->": lines that begin with "$ " are commands,
# the lines under a command are what it prints ("..." stands for any number
# of lines). Only the device and the mount point are put in for fixtures of
# the test's own: /dev/sdX is a loop device over an image, /mnt/test an ext4
# image on a loop device; `sudo` runs the command as it is (the test runs
# as root). The commands run in bash from a scratch folder, those that call
# cmake from the top of the source tree: the stick's first command builds
# the programs there and installs them, with DESTDIR set to a scratch
# folder whose bin folder is first in PATH, so that the later commands use
# the programs so installed. What they print on standard output and
# standard error together is compared.
#
# The fleet's, the board's and the lab bench's play run need hosts, a
# release set of six architectures or a play: their `sh` blocks, after
# "<!-- quick-start-shape: NAME -->", are checked for their shape only:
# bash parses them, the files of the repository they name exist,
# release.sh's architectures are ones it builds, the playbook passes
# ansible-playbook --syntax-check, and the board copies every program of
# the release.
. "$(dirname "$0")/lib.sh"

require_root "a loop device for the stick, a loop-mounted ext4 for the lab bench"
require_command python3 "reading the README's blocks"
require_command lsblk "the stick's second command"
require_command cmake "the stick's first command, which builds and installs the programs"
[ -n "${FILL_VERIFY_CHECK:-}" ] && [ -x "$FILL_VERIFY_CHECK" ] ||
	skip "fill_verify_check was not built (needs nlohmann-json3-dev)"
: "${SOURCE_DIR:?SOURCE_DIR must name the source directory of the project}"
readme="$SOURCE_DIR/README.md"
requirements_done

# Where the stick's first command installs the programs.
root="$scratch/root"
bin="$root/usr/local/bin"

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
	local name=$1 command number limit
	for command in "$scratch/blocks/$name".*.command; do
		number=${command%.command}
		number=${number##*.}
		command=$(<"$command")
		echo "  $name $number: $command"
		command=${command//\/dev\/sdX/$stick}
		command=${command//\/mnt\/test/$lab}
		# (a build, from the top of the source tree, takes minutes on a
		# busy machine)
		limit=$RUN_TIME_LIMIT cwd=$scratch/cwd
		[[ $command == *cmake* ]] && limit=1800 cwd=$SOURCE_DIR
		(cd "$cwd" && DESTDIR=$root PATH="$bin:$PATH" timeout "$limit" \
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
for program in fill_verify fill_verify_check fill_verify_probe; do
	check "the stick's first command installed $program" test -x "$bin/$program"
done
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

# shape_blocks: each block after "<!-- quick-start-shape: NAME -->" as
# $scratch/shapes/NAME.sh.
shape_blocks()
{
	python3 - "$readme" "$scratch/shapes" <<'PY'
import os, re, sys
readme, folder = sys.argv[1], sys.argv[2]
os.makedirs(folder)
lines = open(readme, encoding="utf-8").read().split("\n")
for at, line in enumerate(lines):
    marker = re.fullmatch(r"<!-- quick-start-shape: ([a-z-]+) -->", line)
    if not marker:
        continue
    if lines[at + 1] != "```sh":
        sys.exit(f"the block after the marker {marker.group(1)} is not an sh block")
    end = lines.index("```", at + 2)
    with open(f"{folder}/{marker.group(1)}.sh", "w") as f:
        f.write("\n".join(lines[at + 2:end]) + "\n")
PY
}

# The architectures and programs of the release, as release.sh lists them.
architectures=" $(sed -n "s/^\t'\([a-z0-9_]*\)|.*/\1/p" "$SOURCE_DIR/scripts/release.sh" | tr '\n' ' ')"
programs=$(sed -n 's/^programs=(\(.*\))$/\1/p' "$SOURCE_DIR/scripts/release.sh")

# has_shape NAME: the block parses, names existing files and known
# architectures, and its playbook passes the syntax check.
has_shape()
{
	local block="$scratch/shapes/$1.sh" word status=0
	bash -n "$block" || return 1
	for word in $(sed 's/#.*//' "$block"); do
		case $word in
		scripts/*.sh | ansible/*.yml)
			[ -e "$SOURCE_DIR/$word" ] || { echo "  $word is not in the repository"; status=1; } ;;
		esac
	done
	for word in $(sed -n 's/#.*//; s/.*scripts\/release\.sh//p' "$block"); do
		[[ $architectures == *" $word "* ]] || { echo "  release.sh builds no architecture '$word'"; status=1; }
	done
	if grep -q 'ansible-playbook' "$block"; then
		logged "$scratch/$1.syntax.log" env -C "$SOURCE_DIR" LC_ALL=C.UTF-8 ansible-playbook --syntax-check \
			-i localhost, ansible/fill_verify.yml || status=1
	fi
	return $status
}

check "the README has the shapes of the fleet, the board and the lab bench's play" \
	test "$(shape_blocks && ls "$scratch/shapes")" = "$(printf '%s\n' board.sh fleet.sh lab-play.sh)"
if command -v ansible-playbook >/dev/null; then
	for name in fleet board lab-play; do
		check "the $name quick start has its shape" has_shape $name
	done
else
	not_run "the shapes of the fleet, board and lab bench's play blocks (needs ansible-playbook)"
fi
check "the board quick start copies every program of the release ($programs)" test \
	"$(grep -o 'fill_verify[a-z_]*' "$scratch/shapes/board.sh" | sort -u | paste -sd ' ')" = \
	"$(printf '%s\n' $programs | sort -u | paste -sd ' ')"

finish
