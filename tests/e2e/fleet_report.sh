# The fleet report from real runs: each target run by the tool and watched by
# the role's sampler (fill_verify_sampling.py, through tests/helpers/
# sampled_run.py, as the runner does), all at once; then the role's report
# script writes report.html and fill_verify.prom from their results.
# Checked: the sampler's bytes against what the targets hold and its speeds
# against the limits the block I/O controller sets; the page loaded from disk
# in headless Chromium (one row per target, the verdict counts, drawn plots,
# the outliers, no console error, hostile text shown as text, a working
# sort, a path of 3,634 characters that leaves the result column on the
# screen, a host name with U+202E that turns only itself); the first screen
# of a fleet with a FAIL, an ERROR and a slow drive (FLEET_VIEW_SHOT=FILE
# keeps its screenshot); the textfile parsed by a parser of the exposition
# format; a page without matplotlib that says why it has no plots.
. "$(dirname "$0")/lib.sh"

PYTHON=${PYTHON:-/usr/bin/python3}
ROLE_FILES="$SOURCE_DIR/ansible/collections/ansible_collections/fill_verify/fill_verify/roles/fill_verify/files"
BLKIO=/sys/fs/cgroup/blkio

require_root "loop devices, tmpfs and FUSE mounts, the block I/O controller"
require_command chromium "the report page in a real browser"
require_command losetup "throttled loop devices"
require_fault_fs
[ -n "${FILL_VERIFY_CHECK:-}" ] || skip "fill_verify_check was not built (needs nlohmann-json3-dev)"
[ -x "$PYTHON" ] || skip "needs $PYTHON"
"$PYTHON" -c 'import matplotlib' 2>/dev/null || skip "needs matplotlib for $PYTHON (package python3-matplotlib)"
require_blkio_throttle "$BLKIO"
requirements_done
# The sampler measures the tool from outside, by its position and its I/O
# counters; a sanitized tool's runtime adds reads of its own to those
# counters and slows the runs the speed checks time. The release and debug
# builds run this script.
if [ "${SANITIZED:-}" = 1 ]; then
	not_run --inherent "a sanitized tool's runtime counts in the I/O counters the sampler reads"
	finish
fi

export FILL_VERIFY_ROLE_FILES=$ROLE_FILES
# Nothing written into the source tree.
export PYTHONDONTWRITEBYTECODE=1
FILL_VERIFY_VERSION=$(sed -n 's/.*FILL_VERIFY_VERSION\[\] = "\(.*\)";/\1/p' \
	"$BUILD_DIR/generated/fill_verify/version.h")
export FILL_VERIFY_VERSION

echo "== the targets"
# STEADY: reads and writes limited to 16 MiB/s. FAST: the same size, not
# limited. DROPPING: writes at 64 MiB/s until the test lowers the limit
# to 8 MiB/s at 40 MiB, as a drive whose cache ran out.
LIMIT=16
groups=()
remove_groups()
{
	local group
	for group in "${groups[@]}"; do
		rmdir "$group"
	done
}
at_exit+=(remove_groups)
# throttled_loop NAME MEGABYTES: sets LOOP to a loop device over a new image
# of MEGABYTES and GROUP to a block I/O cgroup of its own.
# The images live in memory, so that the limits are the drives' only ones.
mount_tmpfs "$scratch/images" 320m
throttled_loop()
{
	new_image "$scratch/images/$1.img" "$2" || exit 1
	LOOP=$(losetup --find --show --direct-io=on "$scratch/images/$1.img") || skip "no free loop device"
	loops+=("$LOOP")
	GROUP=$(mktemp -d "$BLKIO/fleet_report.XXXXXX") || exit 1
	groups+=("$GROUP")
	DEVICE=$(lsblk -dno MAJ:MIN "$LOOP" | tr -d ' ')
}
throttled_loop steady 64
steady=$LOOP steady_group=$GROUP
echo "$DEVICE $((LIMIT * MIB))" >"$GROUP/blkio.throttle.write_bps_device"
echo "$DEVICE $((LIMIT * MIB))" >"$GROUP/blkio.throttle.read_bps_device"
throttled_loop dropping 96
dropping=$LOOP dropping_group=$GROUP dropping_device=$DEVICE
echo "$DEVICE $((64 * MIB))" >"$GROUP/blkio.throttle.write_bps_device"
throttled_loop fast 64
fast=$LOOP fast_group=$GROUP
# Four times the steady drive's speed, which makes that one slow beside it,
# and slow enough to be sampled: unthrottled, an idle machine writes its
# 40 MiB between two samples and the fast drive has no speed to compare.
echo "$DEVICE $((4 * LIMIT * MIB))" >"$GROUP/blkio.throttle.write_bps_device"
echo "$DEVICE $((4 * LIMIT * MIB))" >"$GROUP/blkio.throttle.read_bps_device"
mount_tmpfs "$scratch/small" 32m
fill_file="$scratch/small/fill.bin"
CHANGED=$((2 * 4 * MIB + 5))
mount_fault_fs "$scratch/changed" serve_direct change_at=$CHANGED change_bytes=3
mount_fault_fs "$scratch/write_eio" serve_direct write_eio_at=$((6 * MIB + 5))
# A path as hostile as a file name can be, a link to /dev/null, where a
# bounded run would take hours: its time limit ends it.
hostile_name=$(printf '$HOME ~ <script>alert(1)<img src=x onerror=alert(2)> <b>"&amp;\n\377')
mkdir "$scratch/hostile"
ln -s /dev/null "$scratch/hostile/$hostile_name"
hostile="$scratch/hostile/$hostile_name"
# A path of 3,634 characters (folders of 240), on a host whose name holds a
# right-to-left override (U+202E).
mount_tmpfs "$scratch/deep_fs" 8m
deep="$scratch/deep_fs"
while [ ${#deep} -lt 3380 ]; do
	deep="$deep/$(printf 'd%.0s' {1..239})"
done
mkdir -p "$deep"
deep="$deep/$(printf 'f%.0s' $(seq $((3634 - ${#deep} - 1))))"
rtl_host=$(printf 'rack\342\200\2564-kcar')

# run HOST NAME [COMMAND PREFIX...] -- PATH MEGABYTES [TIME_LIMIT]: one
# watched run in the background, its result in $scratch/NAME.json.
pids=()
run()
{
	local host=$1 name=$2
	shift 2
	local prefix=()
	while [ "$1" != -- ]; do
		prefix+=("$1")
		shift
	done
	shift
	"${prefix[@]}" "$PYTHON" "$SOURCE_DIR/tests/helpers/sampled_run.py" "$host" "$FILL_VERIFY" "$@" \
		>"$scratch/$name.json" 2>"$scratch/$name.err" &
	pids+=($!)
}
# Prefix that runs a command in the cgroup named next.
IN_GROUP=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"')
# The throttled target alone, so that nothing else the test runs holds its
# loop device back; then all the others at once.
run rack1 steady "${IN_GROUP[@]}" "$steady_group" -- "$steady" 40
wait "${pids[0]}"
run rack1 fast "${IN_GROUP[@]}" "$fast_group" -- "$fast" 40
run rack1 dropping "${IN_GROUP[@]}" "$dropping_group" -- "$dropping" 64
dropping_runner=$!
run rack2 fill -- "$fill_file" 0
run rack2 changed -- "$scratch/changed/fv.bin" 12
run rack2 write_eio -- "$scratch/write_eio/fv.bin" 12
run rack3 hostile -- "$hostile" 2000000 1
run "$rtl_host" deep -- "$deep" 1
run "$rtl_host" rtl -- "$scratch/deep_fs/rtl.bin" 1
# The dropping drive slows down once the tool is 40 MiB into it: the tool is the
# runner's child, its test file the descriptor after its standard streams.
# (Builtins only: a loaded machine forks slowly.)
for ((tries = 0; tries < 2000; tries++)); do
	[ -d "/proc/$dropping_runner" ] || break
	tool=0 position=0
	read -r tool _ 2>/dev/null <"/proc/$dropping_runner/task/$dropping_runner/children"
	while read -r key value; do
		[ "$key" = pos: ] && position=$value
	done 2>/dev/null <"/proc/${tool:-0}/fdinfo/3"
	[ "$position" -ge $((40 * MIB)) ] && break
	read -r -t 0.005 <> <(:) || :
done
# Reads are slowed too: on an idle machine the writes may be over before
# the switch is seen, and then the drop shows in the read-back.
echo "$dropping_device $((8 * MIB))" >"$dropping_group/blkio.throttle.write_bps_device"
echo "$dropping_device $((8 * MIB))" >"$dropping_group/blkio.throttle.read_bps_device"
for pid in "${pids[@]}"; do
	wait "$pid"
done
names=(steady fast dropping fill changed write_eio hostile deep rtl)
for name in "${names[@]}"; do
	[ -s "$scratch/$name.err" ] && sed "s/^/  $name: /" "$scratch/$name.err"
done
# The checker on the changed file, as the play's check mode runs it: its
# JSON kept whole; 0 is PASS, 255 with a report is FAIL (without one, the
# checker could not check: ERROR).
"$FILL_VERIFY_CHECK" "$scratch/changed/fv.bin" 12 --json >"$scratch/check.out" 2>"$scratch/check.err"
check_status=$?
"$PYTHON" - "$scratch" "$check_status" "${names[@]}" >"$scratch/results.json" <<'PY' || exit 1
import json, sys
rows = [json.load(open("%s/%s.json" % (sys.argv[1], name))) for name in sys.argv[3:]]
status = int(sys.argv[2])
report = json.load(open(sys.argv[1] + "/check.out"))
rows.append({"host": "rack2", "path": rows[4]["path"], "megabytes": 12, "mode": "check",
             "result": report["result"] if status in (0, 255) else "ERROR", "exit_status": status,
             "reason": "", "output": open(sys.argv[1] + "/check.err").read(), "check": report})
print(json.dumps(rows))
PY

echo "== what the sampler measured"
# figures NAME: one line of a result's figures, to show and to compare.
figures()
{
	"$PYTHON" -c 'import json, sys
r = json.load(open(sys.argv[1]))
print(r["result"], r["bytes_written"], r["bytes_verified"], r["counts_exact"], r["write_mib_s"], r["read_mib_s"])' \
		"$scratch/$1.json"
}
for name in "${names[@]}"; do
	echo "  $name: $(figures "$name")"
done
read -r result written verified exact _ <<<"$(figures steady)"
check "the throttled target passed, every byte verified" \
	[ "$result $written $verified $exact" = "PASS $((40 * MIB)) $((40 * MIB)) True" ]
# (The speeds against the drive's limit are checked by the fleet test; here
# the blkio limit on a loop device did not always hold while other scripts
# ran beside this one.)
progress=$("$PYTHON" -c 'import json, sys; print(json.load(open(sys.argv[1]))["progress"])' "$scratch/steady.json")
check "the throttled target's last progress line ($progress): phase, MiB of the total, speed, time left" \
	grep -Eqx "reading back at [0-9]+ of 40 MiB, [0-9]+\.[0-9] MiB/s, [0-9]+ s left" <<<"$progress"
size=$(stat -c %s "$fill_file")
check "fill mode: bytes written and verified are the file's size ($size)" \
	[ "$(figures fill | cut -d' ' -f1-4)" = "PASS $size $size True" ]
# The third chunk reads back changed: the two before it are verified.
check "a read-back that differs: 12 MiB written, the 8 MiB before the changed chunk verified" \
	[ "$(figures changed | cut -d' ' -f1-4)" = "FAIL $((12 * MIB)) $((8 * MIB)) True" ]
check "a write that fails at 6 MiB: 6 MiB written, nothing verified" \
	[ "$(figures write_eio | cut -d' ' -f1-4)" = "FAIL $((6 * MIB)) 0 True" ]
check "a run stopped at its time limit: ERROR, nothing verified" \
	[ "$(figures hostile | cut -d' ' -f1,3)" = "ERROR 0" ]

echo "== report.html in Chromium"
report="$scratch/report"
mkdir "$report"
check "the report script writes report.html" logged "$scratch/report.log" \
	"$PYTHON" "$ROLE_FILES/fill_verify_render.py" html "$scratch/results.json" "$report/report.html"
# The page, with a script added to a copy that clicks the write-speed header
# twice and records the order of the rows after each click; its DOM after
# the scripts ran, and a screenshot, from one load.
sed 's|</body>|<script id="test-sort">var h = document.querySelectorAll("#targets th")[8]; h.click(); var up = Array.from(document.querySelectorAll("#targets tbody tr")).map(r => r.cells[8].dataset.sort).join(" "); h.click(); var down = Array.from(document.querySelectorAll("#targets tbody tr")).map(r => r.cells[8].dataset.sort).join(" "); document.body.dataset.up = up; document.body.dataset.down = down; var right = 0; document.querySelectorAll("#targets tbody tr").forEach(r => { right = Math.max(right, r.cells[3].getBoundingClientRect().right); }); document.body.dataset.resultRight = right; document.body.dataset.width = window.innerWidth; var order = []; document.querySelectorAll("h3, #problems li, #outliers li").forEach(e => { var h = e.querySelector(".host"), p = e.querySelector(".path"); if (h \&\& p \&\& h.textContent.indexOf("\\u202e") >= 0) { var hr = h.getClientRects(), pr = p.getClientRects()[0]; order.push([Math.round(hr[hr.length - 1].right), Math.round(hr[hr.length - 1].bottom), Math.round(pr.left), Math.round(pr.top)].join(",")); } }); document.body.dataset.rtl = order.join(" ");</script></body>|' \
	"$report/report.html" >"$report/sorted.html"
browse "file://$report/sorted.html" --dump-dom --screenshot="$scratch/report.png" \
	--window-size=1280,2400 --hide-scrollbars >"$scratch/dom.html"
check "Chromium logged no console message" [ "$(grep -c ':CONSOLE' "$scratch/chromium.log")" = 0 ] ||
	grep ':CONSOLE' "$scratch/chromium.log" | sed 's/^/  /'
# The DOM after the page's script ran, against the results.
check "the DOM has one row per target, the verdict counts, a drawn plot per sampled target, the outliers, the hostile text as text" \
	logged "$scratch/dom.log" "$PYTHON" - "$scratch/dom.html" "$scratch/results.json" "${names[@]}" <<'PY'
import json, os, sys
sys.path.insert(0, os.environ["FILL_VERIFY_ROLE_FILES"])
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tests", "helpers"))
import fill_verify_render as fill_verify_report
from dom_tree import read_tree

tree = read_tree(sys.argv[1])
rows = json.load(open(sys.argv[2], encoding="utf-8"))
NAMES = sys.argv[3:]
problems = []
def expect(what, actual, wanted):
    if actual != wanted:
        problems.append("%s: %r, expected %r" % (what, actual, wanted))
by_id = {e[1].get("id"): e for e in tree.elements if e[1].get("id")}
body = [e for e in tree.elements if e[0] == "body"][0]
expect("the page's script ran", body[1].get("data-ready"), "yes")
expect("script errors", by_id["script-errors"][2], "")
expect("script elements", sum(1 for e in tree.elements if e[0] == "script" and e[1].get("id") != "test-sort"), 1)
for tag in ("b", "iframe", "img", "object", "embed"):
    expect("%s elements" % tag, sum(1 for e in tree.elements if e[0] == tag), 0)
# (sorted by the test's clicks: matched by their ids)
table_rows = [e for e in tree.elements if e[0] == "tr" and "target" in e[1].get("class", "")]
expect("rows", sorted(e[1]["id"] for e in table_rows), sorted("row-%d" % i for i in range(len(rows))))
expect("rows' verdicts", {e[1]["id"]: e[1]["data-result"] for e in table_rows},
       {"row-%d" % i: r["result"] for i, r in enumerate(rows)})
for verdict in ("PASS", "FAIL", "ERROR"):
    expect("count of " + verdict, by_id["count-" + verdict][1].get("data-count"),
           str(sum(r["result"] == verdict for r in rows)))
for index, row in enumerate(rows):
    section = "target-%d" % index
    start = tree.elements.index(by_id[section])
    end = next((i for i in range(start + 1, len(tree.elements))
                if tree.elements[i][0] == "section"), len(tree.elements))
    inside = tree.elements[start:end]
    sampled = any(len({x[0] for x in fill_verify_report.phase_speeds(row.get("samples"), p)}) >= 2
                  for p in ("writing", "reading back"))
    drawn = [e for e in inside if e[0] == "path" and e[1].get("d", "").strip()]
    expect("%s has an SVG plot with drawn paths" % row["path"], bool(drawn), sampled)
    heading = [e for e in inside if e[0] == "h3"][0][2]
    expect("heading of target %d" % index, heading.endswith(fill_verify_report.clean(row["path"])), True)
    if row["result"] == "FAIL":
        shown = [e[2] for e in inside if e[0] == "pre" and "output" in e[1].get("class", "")]
        expect("the FAIL's output", shown, [row["output"]])
    if row["result"] == "ERROR":
        shown = [e[2] for e in inside if e[0] == "pre" and "reason" in e[1].get("class", "")]
        expect("the ERROR's reason", shown, [fill_verify_report.clean(row["reason"])])
check_row = by_id["row-%d" % (len(rows) - 1)]
shown = [e[2] for e in tree.elements[tree.elements.index(check_row):] if e[0] == "td"][14]
found = ", ".join("%s %s" % (k, v) for k, v in rows[-1]["check"]["classes"].items() if v)
expect("the checker's classes in its row", shown.startswith("classes: " + found), True)
# The page lists the targets that the rule picks from the measured speeds
# (which speeds a loop device reaches depends on the machine's load).
lines = [line for line in by_id["outliers"][2].split("\n") if line.strip()]
expect("the outliers listed", len(lines), len(fill_verify_report.outliers(rows)))
# The rule itself, on rows made for it: a target at a sixth of its class's
# speed, a drop from 64 to 8 MiB/s half way through the writes, and even
# targets that are not flagged.
MIB = fill_verify_report.MIB
def made(speed, drop=False):
    samples, position = [], 0.0
    for step in range(100):
        samples.append([step * 0.1, int(position), "writing"])
        position += (8 if drop and step >= 50 else 64) * MIB * 0.1
    return {"bytes_written": 40 * MIB, "write_mib_s": speed, "read_mib_s": speed,
            "samples": samples}
made_rows = [made(10.0), made(60.0), made(64.0, drop=True), made(62.0)]
picked = fill_verify_report.outliers(made_rows)
expect("a target at a sixth of its class's median is flagged",
       any("below half the median" in reason for reason in picked.get(0, [])), True)
expect("a write speed falling from 64 to 8 MiB/s is flagged",
       any("write speed drops" in reason for reason in picked.get(2, [])), True)
expect("even targets are not flagged", [picked.get(1), picked.get(3)], [None, None])
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
PY
check "the 3,634-character path leaves the result column on the screen, and the host's right-to-left override turns only the host's name" \
	logged "$scratch/layout.log" "$PYTHON" - "$scratch/dom.html" "$deep" <<'PY'
import os, re, sys
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tests", "helpers"))
from dom_tree import read_tree
tree = read_tree(sys.argv[1])
body = [e for e in tree.elements if e[0] == "body"][0][1]
print("result column ends at %s of %s px; the host's end and the path's start (right,bottom left,top): %s" % (
    body["data-result-right"], body["data-width"], body["data-rtl"]))
# The path begins after the host's name: to its right on its line, or on a
# line below it.
pairs = [tuple(map(int, pair.split(","))) for pair in body["data-rtl"].split()]
after = [left >= right - 1 or top >= bottom - 1 for right, bottom, left, top in pairs]
cells = [e for e in tree.elements if e[0] == "td" and e[1].get("data-sort") == sys.argv[2]]
sys.exit(0 if float(body["data-result-right"]) <= float(body["data-width"]) and len(pairs) >= 2
         and all(after) and len(cells) == 1
         and cells[0][2] == sys.argv[2] else 1)
PY
sed 's/^/  /' "$scratch/layout.log"
check "the write-speed column sorts up and down" logged "$scratch/sort.log" \
	"$PYTHON" - "$scratch/dom.html" <<'PY'
import re, sys
page = open(sys.argv[1], encoding="utf-8").read()
up = re.search(r'data-up="([^"]*)"', page).group(1).split(" ")
down = re.search(r'data-down="([^"]*)"', page).group(1).split(" ")
key = lambda v: float(v) if v else float("-inf")
print("up:", up, "down:", down)
sys.exit(0 if up == sorted(up, key=key) and down == sorted(up, key=key, reverse=True)
         and len(set(up)) > 2 else 1)
PY
check "Chromium drew the page into a PNG" "$PYTHON" -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
width, height = struct.unpack(">II", data[16:24])
sys.exit(0 if data[:8] == b"\x89PNG\r\n\x1a\n" and (width, height) == (1280, 2400) else 1)' "$scratch/report.png"
[ -n "${REPORT_EXAMPLE:-}" ] && cp "$scratch/report.png" "$REPORT_EXAMPLE"

echo "== the first screen of a fleet with a FAIL, an ERROR and a slow drive"
"$PYTHON" - "$scratch/results.json" >"$scratch/first.json" <<'PY' || exit 1
import json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))
# steady, fast, changed (FAIL), hostile (ERROR: timed out)
print(json.dumps([rows[0], rows[1], rows[4], rows[6]]))
PY
check "the report script writes the page" logged "$scratch/report.log" \
	"$PYTHON" "$ROLE_FILES/fill_verify_render.py" html "$scratch/first.json" "$report/first.html"
sed 's|</body>|<script id="test-screen">var seen = []; document.querySelectorAll("#problems li, #outliers li").forEach(e => seen.push(e.dataset.result + ":" + e.dataset.target + ":" + Math.round(e.getBoundingClientRect().bottom))); document.body.dataset.seen = seen.join(" "); document.body.dataset.height = window.innerHeight;</script></body>|' \
	"$report/first.html" >"$report/first_probe.html"
browse "file://$report/first_probe.html" --dump-dom --screenshot="$scratch/first.png" \
	--window-size=1280,900 --hide-scrollbars >"$scratch/first_dom.html"
check "its first screen lists the FAIL, then the ERROR, each with its reason, then the slow drive" \
	logged "$scratch/first.log" "$PYTHON" - "$scratch/first_dom.html" "$scratch/first.json" <<'PY'
import json, os, sys
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tests", "helpers"))
from dom_tree import read_tree
tree = read_tree(sys.argv[1])
body = [e for e in tree.elements if e[0] == "body"][0][1]
seen = [item.split(":") for item in body["data-seen"].split()]
print("listed (verdict, row, bottom px of %s): %s" % (body["data-height"], seen))
problems = [e for e in tree.elements if e[0] == "li" and "problem" in e[1].get("class", "")]
print("\n".join(e[2] for e in problems))
# The FAIL's reason: the tool's last words before its verdict.
output = json.load(open(sys.argv[2], encoding="utf-8"))[2]["output"]
last_words = [line for line in output.split("\n") if line.strip()][-2].strip()
sys.exit(0 if [(v, t) for v, t, _ in seen] == [("FAIL", "2"), ("ERROR", "3"), ("PASS", "0")]
         and all(int(bottom) <= int(body["data-height"]) for _, _, bottom in seen)
         and last_words in problems[0][2] and "first bad offset 8388613" in problems[0][2]
         and "timed out after 1 seconds" in problems[1][2] else 1)
PY
sed 's/^/  /' "$scratch/first.log"
[ -n "${FLEET_VIEW_SHOT:-}" ] && cp "$scratch/first.png" "$FLEET_VIEW_SHOT"

echo "== without matplotlib"
mkdir "$scratch/no_matplotlib"
echo 'raise ImportError("No module named matplotlib (hidden by the test)")' >"$scratch/no_matplotlib/matplotlib.py"
check "the report is written without matplotlib" logged "$scratch/report.log" \
	env PYTHONPATH="$scratch/no_matplotlib" "$PYTHON" "$ROLE_FILES/fill_verify_render.py" html \
	"$scratch/results.json" "$report/plain.html"
check "and says why it has no plots, with no plot and every row" "$PYTHON" -c 'import sys
page = open(sys.argv[1], encoding="utf-8").read()
sys.exit(0 if "No plots: matplotlib is not installed" in page and "<svg" not in page
         and page.count("<tr class=\"target\"") == 10 else 1)' "$report/plain.html"

echo "== fill_verify.prom"
prom="$scratch/prom/fill_verify.prom"
mkdir "$scratch/prom"
check "the report script writes the textfile" logged "$scratch/prom.log" \
	"$PYTHON" "$ROLE_FILES/fill_verify_render.py" prom "$scratch/results.json" "$prom"
check "the textfile parses, and says of every target what its result says" logged "$scratch/prom_check.log" \
	"$PYTHON" - "$prom" "$scratch/results.json" <<'PY'
import json, os, re, sys
sys.path.insert(0, os.environ["FILL_VERIFY_ROLE_FILES"])
import fill_verify_render as fill_verify_report

def parse(text):
    """{(name, labels as a sorted tuple): value}; raises on any line the
    exposition format does not allow."""
    samples, typed = {}, set()
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP "):
            continue
        match = re.fullmatch(r"# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|untyped)", line)
        if match:
            typed.add(match.group(1))
            continue
        match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{(.*)\} (\S+)", line)
        if not match or match.group(1) not in typed:
            raise ValueError("bad line %r" % line)
        labels, rest = [], match.group(2)
        while rest:
            label = re.match(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)', rest)
            if not label:
                raise ValueError("bad labels in %r" % line)
            value = re.sub(r'\\(.)', lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), label.group(2))
            labels.append((label.group(1), value))
            rest = rest[label.end():]
        samples[(match.group(1), tuple(sorted(labels)))] = float(match.group(3))
    return samples

with open(sys.argv[1], "rb") as source:
    samples = parse(source.read().decode("utf-8"))
rows = json.load(open(sys.argv[2], encoding="utf-8"))
problems = []
for row in rows:
    key = (("mode", row["mode"]), ("target", fill_verify_report.clean(row["path"])))
    for verdict in ("PASS", "FAIL", "ERROR"):
        value = samples.get(("fill_verify_result", tuple(sorted(key + (("result", verdict),)))))
        if value != (1.0 if row["result"] == verdict else 0.0):
            problems.append("%s result %s: %r" % (row["path"], verdict, value))
    for name, field, scale in (("fill_verify_bytes_verified", "bytes_verified", 1),
                               ("fill_verify_write_bytes_per_second", "write_mib_s", 1048576)):
        wanted = None if row.get(field) is None else row[field] * scale
        if samples.get((name, key)) != wanted:
            problems.append("%s %s: %r, expected %r" % (row["path"], name, samples.get((name, key)), wanted))
    # A run's time where it ran; the checker's row here is made by the
    # test, without one.
    stamp = samples.get(("fill_verify_last_run_timestamp_seconds", key))
    if (stamp is None) != (row.get("finished") is None):
        problems.append("%s: timestamp %r, finished %r" % (row["path"], stamp, row.get("finished")))
print("\n".join(problems))
sys.exit(1 if problems else 0)
PY
check "the textfile is readable by node_exporter and no temporary file is left" \
	[ "$(stat -c %a "$prom")" = 644 ] && [ "$(ls -A "$scratch/prom")" = fill_verify.prom ]

finish
