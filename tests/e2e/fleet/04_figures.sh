# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: the first play's figures, check and probe mode, the textfiles, report.html in Chromium.
echo "== the first play's figures, and its report.html in Chromium"
# version PROGRAM: the version the program gives as its sole argument's
# answer, or "" from one that does not know --version.
version()
{
	local answer
	answer=$("$1" --version 2>/dev/null) && [ "$(wc -l <<<"$answer")" = 1 ] && echo "$answer"
}
check "summary.csv: bytes written and verified, speeds and the version of the program that ran as the targets hold and can do" \
	logged "$scratch/figures.log" python3 - "$scratch/report/summary.csv" "$slow" "$LIMIT" "$kept_file" \
	"$(stat -c %s "$kept_file" 2>/dev/null)" "$fault_file" "$(version "$FILL_VERIFY")" \
	"$(version "$FILL_VERIFY_CHECK")" "$(version "$FILL_VERIFY_PROBE")" <<'EOF'
import csv, sys
csv_file, slow, limit, kept, kept_size, fault = sys.argv[1:7]
versions = dict(zip(("write", "check", "probe"), sys.argv[7:]))
MIB = 1048576
with open(csv_file, newline="", encoding="utf-8") as source:
    header = next(csv.reader(source))
    source.seek(0)
    rows = list(csv.DictReader(source))
problems = []
new = ["bytes_written", "bytes_verified", "write_mib_s", "read_mib_s", "reason", "tool_version",
       "mode", "capacity", "classes", "claimed_bytes", "usable_bytes", "probe_kind",
       "smart", "smart_reason", "model", "serial", "power_on_hours", "device", "file_system"]
if header[8:] != new:
    problems.append("columns after the first eight: %r" % header[8:])
for row in rows:
    name = "%s %r %s" % (row["host"], row["path"], row["result"])
    print("%s: written %s verified %s write %s read %s version %r" % (
        name, row["bytes_written"], row["bytes_verified"], row["write_mib_s"], row["read_mib_s"], row["tool_version"]))
    if row["result"] == "PASS" and row["megabytes"] != "0" and row["mode"] == "write":
        size = str(int(row["megabytes"]) * MIB)
        if (row["bytes_written"], row["bytes_verified"]) != (size, size):
            problems.append("%s: written %s, verified %s, not %s" % (name, row["bytes_written"], row["bytes_verified"], size))
    if row["result"] in ("PASS", "FAIL"):
        if not row["tool_version"] or row["tool_version"] != versions[row["mode"]]:
            problems.append("%s: tool_version %r, not %r" % (name, row["tool_version"], versions[row["mode"]]))
        if row["reason"]:
            problems.append("%s: a reason %r" % (name, row["reason"]))
        for speed in ("write_mib_s", "read_mib_s"):
            if row[speed] and not float(row[speed]) > 0:
                problems.append("%s: %s %s" % (name, speed, row[speed]))
    elif not row["reason"]:
        problems.append("%s: no reason" % name)
    if row["result"] == "ERROR" and not row["exit_status"] and not row["started"] and \
            (row["bytes_written"] or row["bytes_verified"]):
        problems.append("%s: bytes of a run that never started" % name)
by_path = {row["path"]: row for row in rows}
row = by_path[kept]
if not (kept_size and row["bytes_written"] == row["bytes_verified"] == kept_size):
    problems.append("fill mode: written %s, verified %s, not the file's size %s" % (
        row["bytes_written"], row["bytes_verified"], kept_size))
row = by_path[fault]
# The third chunk read back changed: the two before it verified.
if (row["bytes_written"], row["bytes_verified"]) != (str(12 * MIB), str(8 * MIB)):
    problems.append("the changed read-back: written %s, verified %s, not 12 and 8 MiB" % (
        row["bytes_written"], row["bytes_verified"]))
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
EOF
sed 's/^/  /' "$scratch/figures.log"
# The limited drive's speeds against the drive's own account of the same
# run: the bytes the block I/O controller counted for its group, and the
# moments its count began and stopped climbing. A busy machine slows the
# run and both accounts of it alike; no speed it should reach is assumed.
stop_counter
check "the limited drive's write and read speeds are what its block I/O counters say of the same run" \
	logged "$scratch/counters.log" python3 - "$scratch/report/summary.csv" "$slow" "$scratch/slow_counts" <<'EOF'
import csv, sys
csv_file, slow, counts = sys.argv[1:]
MIB = 1048576
row = {r["path"]: r for r in csv.DictReader(open(csv_file, newline="", encoding="utf-8"))}[slow]
trace = [tuple(map(float, line.split())) for line in open(counts, encoding="ascii")
         if len(line.split()) == 3]
problems = []
for speed, column, count in (("write_mib_s", 2, "bytes_written"), ("read_mib_s", 1, "bytes_verified")):
    first, last = trace[0][column], trace[-1][column]
    # The phase lies between the last count at its start and the first at
    # its end (outer), and spans at least the counts seen in between (inner).
    before = max(t[0] for t in trace if t[column] == first)
    after = min(t[0] for t in trace if t[column] == last)
    between = [t[0] for t in trace if first < t[column] < last]
    inner = between[-1] - between[0] if len(between) >= 2 else 0.0
    served = last - first
    low, high = served / MIB / (after - before), served / MIB / inner if inner > 0 else float("inf")
    print("%s: %s; the drive served %d bytes in %.3f to %.3f s: %.3f to %.3f MiB/s" % (
        speed, row[speed], served, inner, after - before, low, high))
    if str(int(served)) != row[count]:
        problems.append("the drive served %d bytes, %s is %s" % (served, count, row[count]))
    # A fifth of slack each way: the report's sampler and this count look
    # every 100 and every 20 ms.
    if not row[speed] or not 0.8 * low <= float(row[speed]) <= 1.2 * high:
        problems.append("%s %r is not within a fifth of %.3f to %.3f MiB/s" % (speed, row[speed], low, high))
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
EOF
sed 's/^/  /' "$scratch/counters.log"
# expecting.py: what the checks of one host's rows below share.
check "check mode: the checker's classes and capacity in summary.csv, its report in the run's folder" \
	logged "$scratch/check_mode.log" env PYTHONPATH="$fleet_dir" PYTHONDONTWRITEBYTECODE=1 python3 - \
	"$scratch/report/summary.csv" "$scratch/report/$first_run" "$written_file" "$wrap_file" "$t/sigma.bin" <<'EOF'
import json, sys
from expecting import MIB, host_rows, expect, done
csv_file, folder, written, wrap, own = sys.argv[1:]
rows = host_rows(csv_file, "sigma")
expect("the written file's row", [rows[written][k] for k in ("mode", "result", "capacity", "classes", "bytes_verified")],
       ["check", "PASS", "", "ok %d" % (8 * MIB), str(8 * MIB)])
# 16 MiB written over storage that keeps 6 MiB: the checker finds the
# capacity, and not every byte where it belongs.
expect("the wrapping storage's row", [rows[wrap][k] for k in ("mode", "result", "capacity")],
       ["check", "FAIL", str(6 * MIB)])
words = rows[wrap]["classes"].split()
classes = dict(zip(words[::2], map(int, words[1::2])))
expect("the wrapping storage's classes add up to 16 MiB, not all ok",
       (sum(classes.values()), classes.get("ok", 0) < 16 * MIB), (16 * MIB, True))
expect("sigma's own write target", [rows[own][k] for k in ("mode", "result", "bytes_verified")],
       ["write", "PASS", str(MIB)])
for number, path in ((1, written), (2, wrap)):
    report = json.load(open("%s/check/sigma.%d.json" % (folder, number), encoding="utf-8"))
    expect("check/sigma.%d.json names its file and result" % number, (report["path"], report["result"]),
           (path, rows[path]["result"]))
done()
EOF
sed 's/^/  /' "$scratch/check_mode.log"
check "probe mode: claimed and usable bytes and the kind in summary.csv, the probe's report in the run's folder" \
	logged "$scratch/probe_mode.log" env PYTHONPATH="$fleet_dir" PYTHONDONTWRITEBYTECODE=1 python3 - \
	"$scratch/report/summary.csv" "$scratch/report/$first_run" "$fake" "$scratch/disk" <<'EOF'
import json, sys
from expecting import MIB, host_rows, expect, done
csv_file, folder, fake, disk = sys.argv[1:]
rows = host_rows(csv_file, "pi")
keys = ("mode", "result", "exit_status", "claimed_bytes", "usable_bytes", "probe_kind", "bytes_written")
expect("the fake's row", [rows[fake][k] for k in keys],
       ["probe", "FAIL", "1", str(256 * MIB), str(16 * MIB), "wraparound", ""])
expect("the genuine drive's row", [rows[disk][k] for k in keys],
       ["probe", "PASS", "0", str(8 * MIB), str(8 * MIB), "genuine", ""])
for number, path in ((1, fake), (2, disk)):
    report = json.load(open("%s/probe/pi.%d.json" % (folder, number), encoding="utf-8"))
    expect("probe/pi.%d.json names its drive, result and usable bytes" % number,
           (report["path"], report["result"], str(report["usable_bytes"])),
           (path, rows[path]["result"], rows[path]["usable_bytes"]))
done()
EOF
sed 's/^/  /' "$scratch/probe_mode.log"
check "every byte the fake keeps is as it was before the probes" [ "$(fake_sum)" = "$fake_before" ]
check "rho's fill_verify.prom parses and says what summary.csv says of rho's targets" \
	logged "$scratch/prom.log" python3 "$fleet_dir/prom.py" "$scratch/prom/fill_verify.prom" "$scratch/report/summary.csv" rho
sed 's/^/  /' "$scratch/prom.log"
check "pi's fill_verify.prom says what summary.csv says of its probes, their claimed and usable bytes too" \
	logged "$scratch/prom_pi.log" python3 "$fleet_dir/prom.py" "$scratch/prom_pi/fill_verify.prom" "$scratch/report/summary.csv" pi
sed 's/^/  /' "$scratch/prom_pi.log"
check "t_path's fill_verify.prom: one series per target listed twice, a timestamp only where a run ended" \
	logged "$scratch/prom_t_path.log" python3 "$fleet_dir/prom.py" "$scratch/prom_t_path/fill_verify.prom" "$scratch/report/summary.csv" t_path
sed 's/^/  /' "$scratch/prom_t_path.log"
report_page="$scratch/report/$first_run/report.html"
check "report.html and results.json are in the run's folder, linked as the others" \
	[ "$(readlink "$scratch/report/report.html")" = "$first_run/report.html" -a -s "$report_page" -a \
	"$(readlink "$scratch/report/results.json")" = "$first_run/results.json" ]
browse "file://$report_page" --dump-dom >"$scratch/dom.html"
check "Chromium loaded report.html and logged no console message" \
	bash -c '[ -s "$1" ] && ! grep -q ":CONSOLE" "$2"' - "$scratch/dom.html" "$scratch/chromium.log" ||
	grep ':CONSOLE' "$scratch/chromium.log" | sed 's/^/  /'
check "the page has a row per target, the verdict counts, drawn plots of the limited drive and every sampled run" \
	logged "$scratch/dom.log" "$controller_python" - "$scratch/dom.html" "$scratch/report/$first_run/results.json" \
	"$scratch/report/summary.csv" "$slow" "$role_files" <<'EOF'
import csv, json, os, sys
dom, results, csv_file, slow, files = sys.argv[1:]
sys.dont_write_bytecode = True
sys.path.insert(0, files)
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tests", "helpers"))
import fill_verify_render
from dom_tree import read_tree

tree = read_tree(dom)
rows = json.load(open(results, encoding="utf-8"))
listed = list(csv.DictReader(open(csv_file, newline="", encoding="utf-8")))
problems = []
def expect(what, actual, wanted):
    if actual != wanted:
        problems.append("%s: %r, expected %r" % (what, actual, wanted))
expect("results.json against summary.csv", [(r["host"], r["path"], r["result"]) for r in rows],
       [(r["host"], r["path"], r["result"]) for r in listed])
by_id = {e[1].get("id"): e for e in tree.elements if e[1].get("id")}
body = [e for e in tree.elements if e[0] == "body"][0]
expect("the page's script ran", body[1].get("data-ready"), "yes")
expect("script errors", by_id["script-errors"][2], "")
table_rows = [e for e in tree.elements if e[0] == "tr" and "target" in e[1].get("class", "")]
expect("rows", [e[1]["id"] for e in table_rows], ["row-%d" % i for i in range(len(listed))])
expect("rows' verdicts", [e[1]["data-result"] for e in table_rows], [r["result"] for r in listed])
for verdict in ("PASS", "FAIL", "ERROR"):
    expect("count of " + verdict, by_id["count-" + verdict][1].get("data-count"),
           str(sum(r["result"] == verdict for r in listed)))
plotted = 0
for index, row in enumerate(rows):
    start = tree.elements.index(by_id["target-%d" % index])
    end = next((i for i in range(start + 1, len(tree.elements)) if tree.elements[i][0] == "section"),
               len(tree.elements))
    drawn = [e for e in tree.elements[start:end] if e[0] == "path" and e[1].get("d", "").strip()]
    sampled = any(len({x[0] for x in fill_verify_render.phase_speeds(row.get("samples"), p)}) >= 2
                  for p in ("writing", "reading back"))
    expect("%s %r has a drawn plot" % (row["host"], row["path"]), bool(drawn), sampled)
    plotted += bool(drawn)
    if row["path"] == slow and not drawn:
        problems.append("no plot of the limited drive")
    if row.get("mode") == "probe" and row["result"] != "ERROR":
        at = tree.elements.index(by_id["row-%d" % index])
        cells = [e for e in tree.elements[at + 1:] if e[0] == "td"][:15]
        wanted = "usable_bytes %d; claimed_bytes %d" % (row["usable_bytes"], row["claimed_bytes"])
        expect("%s %r shows what the probe found" % (row["host"], row["path"]),
               wanted in cells[-1][2] and row["probe_kind"] in cells[-1][2], True)
print("%d targets, %d plotted" % (len(rows), plotted))
print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
sed 's/^/  /' "$scratch/dom.log"

