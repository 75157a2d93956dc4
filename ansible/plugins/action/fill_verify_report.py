# Writes the report of a play on the controller from the targets' result
# objects (one per target, the host's name added): shows every verdict
# first, then writes summary.csv and junit.xml into a folder of this run's
# own, REPORT_DIR/YYYYMMDDTHHMMSSZ/, and points REPORT_DIR/summary.csv and
# REPORT_DIR/junit.xml at them. Both files are tried even when one fails; a
# failure to write fails the task after the verdicts are on screen.
# Beside them: results.json (the result objects as they came), check/ and
# probe/ (the checker's and the probe's reports, a file per target) and
# report.html, which the role's files/fill_verify_report.py (the `script`
# argument) writes from it with the controller's Python (the `python`
# argument), linked as the others are.
#
# A key of the result objects becomes a CSV column by its name in COLUMNS;
# new columns go after the existing ones.
import csv
import datetime
import json
import os
import re
import subprocess
import xml.etree.ElementTree as ET

from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

display = Display()

COLUMNS = ["host", "path", "megabytes", "result", "exit_status", "started", "finished", "seconds",
           "bytes_written", "bytes_verified", "write_mib_s", "read_mib_s", "reason", "tool_version",
           "mode", "capacity", "classes", "claimed_bytes", "usable_bytes", "probe_kind"]
# Characters XML 1.0 cannot hold, lone surrogates among them.
NOT_XML = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def xml_text(value):
    """The value as text XML can hold: each forbidden character becomes U+FFFD."""
    return NOT_XML.sub("\ufffd", "" if value is None else str(value))


def field(value):
    return "" if value is None else str(value)


def derived(row):
    """The row with the columns taken from the checker's report: capacity
    and the classes that hold bytes, as "ok 8388608 blank 4096"."""
    report = row.get("check") if isinstance(row.get("check"), dict) else {}
    classes = report.get("classes") if isinstance(report.get("classes"), dict) else {}
    return dict(row, capacity=report.get("capacity"),
                classes=" ".join("%s %s" % (name, count) for name, count in classes.items() if count) or None)


def write_csv(path, rows):
    with open(path, "w", encoding="utf-8", errors="backslashreplace", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(COLUMNS)
        for row in rows:
            row = derived(row)
            writer.writerow([field(row.get(name)) for name in COLUMNS])


def count(rows, result=None):
    return str(len([row for row in rows if result in (None, row.get("result"))]))


def write_junit(path, rows):
    """A testsuite per host, a testcase per target named after its path."""
    root = ET.Element("testsuites", name="fill_verify", tests=count(rows),
                      failures=count(rows, "FAIL"), errors=count(rows, "ERROR"))
    hosts = []
    for row in rows:
        if row["host"] not in hosts:
            hosts.append(row["host"])
    for host in hosts:
        mine = [row for row in rows if row["host"] == host]
        seconds = sum(float(row.get("seconds") or 0) for row in mine)
        suite = ET.SubElement(root, "testsuite", name=xml_text(host), tests=count(mine),
                              failures=count(mine, "FAIL"), errors=count(mine, "ERROR"),
                              time="%.3f" % seconds)
        for row in mine:
            case = ET.SubElement(suite, "testcase", classname=xml_text(host), name=xml_text(row.get("path")))
            if row.get("seconds") is not None:
                case.set("time", str(row["seconds"]))
            output = row.get("output") or ""
            if row.get("result") == "FAIL":
                ET.SubElement(case, "failure", message="RESULT:FAIL (exit status %s)"
                              % row.get("exit_status")).text = xml_text(output)
            elif row.get("result") == "ERROR":
                reason = row.get("reason") or ""
                ET.SubElement(case, "error", message=xml_text(reason)).text = xml_text(
                    reason + ("\n\n" + output if output else ""))
            if output:
                ET.SubElement(case, "system-out").text = xml_text(output)
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


def write_results(path, rows):
    """results.json, and the checker's report of each target in check mode
    as check/HOST.N.json, the probe's of each in probe mode as
    probe/HOST.N.json (N counts the host's targets from 1)."""
    with open(path, "w", encoding="utf-8") as out:
        json.dump(rows, out)
    counts = {}
    for row in rows:
        counts[row.get("host")] = number = counts.get(row.get("host"), 0) + 1
        for key in ("check", "probe"):
            if isinstance(row.get(key), dict):
                folder = os.path.join(os.path.dirname(path), key)
                os.makedirs(folder, mode=0o755, exist_ok=True)
                name = "%s.%d.json" % (re.sub(r"[^A-Za-z0-9_.-]", "_", str(row.get("host"))).lstrip("."), number)
                with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
                    json.dump(row[key], out, indent=2)


def html_writer(python, script):
    """Writes report.html from the results.json beside it."""
    def write_html(path, rows):  # pylint: disable=unused-argument
        results = os.path.join(os.path.dirname(path), "results.json")
        answer = subprocess.run([python, script, "html", results, path], capture_output=True,
                                check=False, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        if answer.returncode != 0:
            raise OSError("%s exited with status %d: %s" % (
                os.path.basename(script), answer.returncode,
                answer.stderr.decode("utf-8", "replace").strip()[-2000:]))
    return write_html


def run_folder(report_dir):
    """Makes REPORT_DIR/STAMP, a folder no other play has."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    os.makedirs(report_dir, mode=0o755, exist_ok=True)
    for attempt in range(1000):
        name = stamp if attempt == 0 else "%s.%d" % (stamp, attempt)
        try:
            os.mkdir(os.path.join(report_dir, name), 0o755)
            return name
        except FileExistsError:
            continue
    raise OSError("no free run folder in %s" % report_dir)


def link(report_dir, name, target):
    """Points REPORT_DIR/NAME at TARGET, replacing what was there at once."""
    temporary = os.path.join(report_dir, ".%s.%d" % (name, os.getpid()))
    if os.path.lexists(temporary):
        os.unlink(temporary)
    os.symlink(target, temporary)
    os.replace(temporary, os.path.join(report_dir, name))


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        rows = self._task.args["rows"]
        report_dir = os.path.abspath(os.path.expanduser(self._task.args["report_dir"]))
        for row in rows:
            line = "%s %s %s" % (row.get("host"), row.get("path"), row.get("result"))
            if row.get("reason"):
                line += ": " + row["reason"]
            display.display(line.replace("\n", "\\n"))
        result["changed"] = False
        if self._task.check_mode:
            result["msg"] = "check mode: no report written"
            return result
        problems = []
        try:
            folder = run_folder(report_dir)
        except OSError as error:
            result.update({"failed": True, "msg": "cannot write the report in %s: %s" % (report_dir, error)})
            return result
        python = self._task.args.get("python") or "python3"
        for name, writer in (("summary.csv", write_csv), ("junit.xml", write_junit),
                             ("results.json", write_results), ("report.html", html_writer(python, self._task.args["script"]))):
            try:
                writer(os.path.join(report_dir, folder, name), rows)
                link(report_dir, name, os.path.join(folder, name))
            except OSError as error:
                problems.append("cannot write %s in %s: %s" % (name, os.path.join(report_dir, folder), error))
        result.update({"report_path": os.path.join(report_dir, folder), "changed": True})
        if problems:
            result.update({"failed": True, "msg": "; ".join(problems)})
        return result
