"""report.py TABLE CSV JUNIT [BEFORE AFTER]: compares a fleet report with the
table rows (the table's hosts only, in order); prints each difference and
exits 1 when there is one. A row whose text starts with "SMART: " (a FAIL or
WARN the drive's SMART made of a run the tool passed) is compared by its
JUnit failure's type and message."""
import csv, json, re, sys, xml.etree.ElementTree as ET
from datetime import datetime

table_file, csv_file, junit_file = sys.argv[1:4]
before, after = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else (None, None)
unescape = lambda text: text.encode("latin-1", "backslashreplace").decode("unicode_escape")
not_xml = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
problems = []
table = []
for line in open(table_file, encoding="utf-8").read().splitlines():
    host, path, megabytes, result, status, text = line.split("|", 5)
    megabytes = "" if megabytes == "-" else json.loads(megabytes)
    text = open(text[1:], encoding="utf-8").read() if text.startswith("@") else unescape(text.replace("\\n", "\n"))
    table.append(dict(host=host, path=unescape(path), megabytes=str(megabytes), result=result,
                      status=status, text=text))

def same_output(got, want):
    """Whether an output is the expected one; JSON reports but for their seconds."""
    try:
        got, want = json.loads(got or ""), json.loads(want)
    except ValueError:
        return got == want
    if isinstance(got, dict) and isinstance(want, dict):
        got.pop("seconds", None), want.pop("seconds", None)
    return got == want

with open(csv_file, newline="", encoding="utf-8") as source:
    rows = list(csv.reader(source))
header = ["host", "path", "megabytes", "result", "exit_status", "started", "finished", "seconds"]
if rows[0][:len(header)] != header:
    problems.append("summary.csv header %r" % rows[0])
rows = [dict(zip(header, row)) for row in rows[1:]]
got = [(r["host"], r["path"], r["megabytes"], r["result"], r["exit_status"]) for r in rows]
want = [(t["host"], t["path"], t["megabytes"], t["result"], t["status"]) for t in table]
if got != want:
    problems.append("summary.csv rows\n  got  %s\n  want %s" % (got, want))

iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
moment = lambda text: datetime.strptime(text.replace("Z", "+0000"), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()
for row, expected in zip(rows, table):
    name = "%s %s" % (row["host"], row["path"])
    ran = expected["status"] != "" or expected["text"].startswith("timed out")
    if expected["text"].startswith("the runner ("):
        continue  # started, never seen to end
    if not ran:
        if row["started"] or row["finished"] or row["seconds"]:
            problems.append("%s: times given for a run that never started" % name)
        continue
    if not iso.match(row["started"]) or not iso.match(row["finished"]):
        problems.append("%s: started %r finished %r are not ISO 8601 UTC" % (name, row["started"], row["finished"]))
        continue
    start, end = moment(row["started"]), moment(row["finished"])
    if before is not None and not (before - 1 <= start <= end <= after + 1):
        problems.append("%s: %s..%s is outside the play's %d..%d" % (name, row["started"], row["finished"], before, after))
    if abs(float(row["seconds"]) - (end - start)) > 0.01:
        problems.append("%s: seconds %s is not finished - started" % (name, row["seconds"]))
    match = re.match(r"timed out after (\d+) seconds$", expected["text"])
    if match and not int(match[1]) <= float(row["seconds"]) < int(match[1]) + 30:
        problems.append("%s: timed out after %s seconds, not about %s" % (name, row["seconds"], match[1]))

root = ET.parse(junit_file).getroot()
suites = {suite.get("name"): suite for suite in root.findall("testsuite")}
hosts = list(dict.fromkeys(t["host"] for t in table))
if list(suites) != hosts:
    problems.append("testsuites %s, not %s" % (list(suites), hosts))
for host, suite in suites.items():
    cases = [case.get("name") for case in suite.findall("testcase")]
    paths = [not_xml.sub("\ufffd", t["path"]) for t in table if t["host"] == host]
    if cases != paths:
        problems.append("testsuite %s has testcases %r, not %r" % (host, cases, paths))
    for count, results in (("tests", None), ("failures", ("FAIL", "WARN")), ("errors", ("ERROR",))):
        n = len([t for t in table if t["host"] == host and (results is None or t["result"] in results)])
        if suite.get(count) != str(n):
            problems.append("testsuite %s: %s=%s, not %d" % (host, count, suite.get(count), n))
for t in table:
    suite = suites.get(t["host"])
    index = [x for x in table if x["host"] == t["host"]].index(t)
    cases = [] if suite is None else suite.findall("testcase")
    name = "%s %r" % (t["host"], t["path"])
    if index >= len(cases):
        problems.append("%s: no testcase" % name)
        continue
    case = cases[index]
    failure, error = case.find("failure"), case.find("error")
    if t["result"] == "PASS":
        if failure is not None or error is not None:
            problems.append("%s: PASS with a failure or error element" % name)
        if not same_output(case.findtext("system-out") or "", t["text"]):
            problems.append("%s: system-out %r, not %r" % (name, case.findtext("system-out"), t["text"]))
    elif t["result"] in ("FAIL", "WARN") and t["text"].startswith("SMART: "):
        # The drive's SMART failed or warned on a run the tool passed: a
        # failure of type smart or warn, with the reason.
        kind = "smart" if t["result"] == "FAIL" else "warn"
        if failure is None or error is not None or failure.get("type") != kind or \
                failure.get("message") != t["text"]:
            problems.append("%s: failure %r, not of type %s with %r" % (
                name, None if failure is None else failure.attrib, kind, t["text"]))
    elif t["result"] == "FAIL":
        if failure is None or not same_output(failure.text, t["text"]) or error is not None:
            problems.append("%s: failure %r, not the tool's output %r" % (name, None if failure is None else failure.text, t["text"]))
    else:
        message = None if error is None else error.get("message", "")
        prefix = t["text"].endswith("*")
        if error is None or failure is not None or \
                not (message.startswith(t["text"][:-1]) if prefix else message == t["text"]):
            problems.append("%s: error %r, not %r" % (name, message, t["text"]))

for problem in problems:
    print("  " + problem)
sys.exit(1 if problems else 0)
