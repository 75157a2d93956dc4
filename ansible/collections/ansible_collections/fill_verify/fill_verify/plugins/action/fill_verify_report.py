# Writes the report of a play on the controller from the rows of every host
# of the play (each host's fact fill_verify_results, read as it was set:
# what came from the hosts is never templated; a host without one has an
# ERROR row with why the play stopped on it, its fill_verify__failure):
# shows every verdict first, then writes summary.csv and junit.xml into a
# folder of this run's own, REPORT_DIR/YYYYMMDDTHHMMSSZ/, and points
# REPORT_DIR/summary.csv and REPORT_DIR/junit.xml at them. Both files are
# tried even when one fails; a failure to write fails the task after the
# verdicts are on screen. Beside them: results.json (the rows as they came),
# check/ and probe/ (the checker's and the probe's reports, a file per
# target) and report.html, which the role's files/fill_verify_render.py
# writes from it with the controller's Python (the `python` argument),
# linked as the others are. Returns report_path and the counts of
# fill_verify_row.tally (targets, passed, not_passed, failing).
#
# The CSV's columns are fill_verify_row.COLUMNS.
from __future__ import annotations

import csv
import datetime
import json
import os
import re
import subprocess
import xml.etree.ElementTree as ET
from typing import Any, Callable, Dict, List, Optional

from ansible.plugins.action import ActionBase
from ansible.utils.display import Display
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import fill_verify_row

display = Display()

Rows = List[Dict[str, Any]]
# Characters XML 1.0 cannot hold, lone surrogates among them.
NOT_XML = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def xml_text(value: Any) -> str:
    """The value as text XML can hold: each forbidden character becomes U+FFFD."""
    return NOT_XML.sub("\ufffd", "" if value is None else str(value))


def write_csv(path: str, rows: Rows) -> None:
    """summary.csv: UTF-8, but for the bytes of a path (or any text) that
    were not UTF-8 on the host, which are written as they were (they come
    as lone surrogates, Python's surrogateescape): the CSV keeps the true
    path. Other lone surrogates, which no byte stands for, become U+FFFD."""
    rows = [{key: true_text(value) for key, value in row.items()} for row in rows]
    with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(fill_verify_row.COLUMNS)
        for row in rows:
            writer.writerow(fill_verify_row.csv_fields(row))


# Lone surrogates that stand for no byte (surrogateescape uses U+DC80 to
# U+DCFF for the bytes 0x80 to 0xFF).
NOT_BYTES = re.compile("[\ud800-\udc7f\udd00-\udfff]")


def true_text(value: Any) -> Any:
    """Text with every lone surrogate that is not an escaped byte as U+FFFD."""
    return NOT_BYTES.sub("\ufffd", value) if isinstance(value, str) else value


def count(rows: Rows, *results: str) -> str:
    return str(len([row for row in rows if not results or row.get("result") in results]))


def case_kind(row: Dict[str, Any]) -> str:
    """What a row is in JUnit: "pass" (PASS), "failure" (FAIL, WARN), "skipped"
    (PLANNED: check mode, nothing ran) or "error" (ERROR, STOPPED and any
    other result: no verdict)."""
    return {"PASS": "pass", "FAIL": "failure", "WARN": "failure",
            "PLANNED": "skipped"}.get(str(row.get("result")), "error")


def count_kind(rows: Rows, kind: str) -> str:
    return str(sum(1 for row in rows if case_kind(row) == kind))


def write_junit(path: str, rows: Rows) -> None:
    """A testsuite per host, a testcase per target named after its path: a
    FAIL has a <failure> with the tool's output, or of type "smart" with the
    reason where the drive's SMART failed a run the tool passed; a WARN is a
    failure of type "warn" (never a pass), counted among the failures; a
    PLANNED target (check mode) is <skipped> with what would run, and ERROR
    and STOPPED (and any other result without a verdict) have an <error>
    with their reason."""
    root = ET.Element("testsuites", name="fill_verify", tests=count(rows),
                      failures=count_kind(rows, "failure"), errors=count_kind(rows, "error"),
                      skipped=count_kind(rows, "skipped"))
    hosts: List[Any] = []
    for row in rows:
        if row["host"] not in hosts:
            hosts.append(row["host"])
    for host in hosts:
        mine = [row for row in rows if row["host"] == host]
        seconds = sum(float(row.get("seconds") or 0) for row in mine)
        suite = ET.SubElement(root, "testsuite", name=xml_text(host), tests=count(mine),
                              failures=count_kind(mine, "failure"), errors=count_kind(mine, "error"),
                              skipped=count_kind(mine, "skipped"), time="%.3f" % seconds)
        for row in mine:
            case = ET.SubElement(suite, "testcase", classname=xml_text(host), name=xml_text(row.get("path")))
            if row.get("seconds") is not None:
                case.set("time", str(row["seconds"]))
            output = row.get("output") or ""
            reason = row.get("reason") or ""
            kind = case_kind(row)
            if kind == "failure" and str(reason).startswith("SMART: "):
                ET.SubElement(case, "failure", type="smart" if row["result"] == "FAIL" else "warn",
                              message=xml_text(reason)).text = xml_text(
                                  reason + ("\n\n" + output if output else ""))
            elif kind == "failure" and row.get("result") == "WARN":
                ET.SubElement(case, "failure", type="warn", message=xml_text(reason)).text = xml_text(
                    reason + ("\n\n" + output if output else ""))
            elif kind == "failure":
                ET.SubElement(case, "failure", message="RESULT:FAIL (exit status %s)"
                              % row.get("exit_status")).text = xml_text(output)
            elif kind == "skipped":
                ET.SubElement(case, "skipped", message=xml_text(reason))
            elif kind == "error":
                if row.get("result") != "ERROR":
                    reason = "%s: %s" % (row.get("result"), reason)
                ET.SubElement(case, "error", message=xml_text(reason)).text = xml_text(
                    reason + ("\n\n" + output if output else ""))
            if output:
                ET.SubElement(case, "system-out").text = xml_text(output)
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


def write_results(path: str, rows: Rows) -> None:
    """results.json, and the checker's report of each target in check mode
    as check/HOST.N.json, the probe's of each in probe mode as
    probe/HOST.N.json, what smartctl printed before and after each run as
    smart/HOST.N.before.json and smart/HOST.N.after.json (N counts the
    host's targets from 1)."""
    with open(path, "w", encoding="utf-8") as out:
        json.dump(rows, out)
    counts: Dict[Any, int] = {}
    for row in rows:
        counts[row.get("host")] = number = counts.get(row.get("host"), 0) + 1
        for key in ("check", "probe"):
            if isinstance(row.get(key), dict):
                folder = os.path.join(os.path.dirname(path), key)
                os.makedirs(folder, mode=0o755, exist_ok=True)
                name = "%s.%d.json" % (re.sub(r"[^A-Za-z0-9_.-]", "_", str(row.get("host"))).lstrip("."), number)
                with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
                    json.dump(row[key], out, indent=2)
        write_smart_outputs(os.path.dirname(path), row, number)


def write_smart_outputs(folder: str, row: Dict[str, Any], number: int) -> None:
    """smart/HOST.N.before.json and .after.json: smartctl's own output (its
    JSON) of the calls before and after the target's run, as it printed it."""
    outputs = row.get("smart_output")
    if not isinstance(outputs, dict):
        return
    host = re.sub(r"[^A-Za-z0-9_.-]", "_", str(row.get("host"))).lstrip(".")
    for when in ("before", "after"):
        text = outputs.get(when)
        if isinstance(text, str) and text:
            os.makedirs(os.path.join(folder, "smart"), mode=0o755, exist_ok=True)
            with open(os.path.join(folder, "smart", "%s.%d.%s.json" % (host, number, when)), "w",
                      encoding="utf-8", errors="surrogateescape") as out:
                out.write(text)


def html_writer(python: str, script: str) -> Callable[[str, Rows], None]:
    """Writes report.html from the results.json beside it."""
    def write_html(path: str, rows: Rows) -> None:  # pylint: disable=unused-argument
        results = os.path.join(os.path.dirname(path), "results.json")
        answer = subprocess.run([python, script, "html", results, path], capture_output=True,
                                check=False, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        if answer.returncode != 0:
            raise OSError("%s exited with status %d: %s" % (
                os.path.basename(script), answer.returncode,
                answer.stderr.decode("utf-8", "replace").strip()[-2000:]))
    return write_html


def run_folder(report_dir: str) -> str:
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


def link(report_dir: str, name: str, target: str) -> None:
    """Points REPORT_DIR/NAME at TARGET, replacing what was there at once."""
    temporary = os.path.join(report_dir, ".%s.%d" % (name, os.getpid()))
    if os.path.lexists(temporary):
        os.unlink(temporary)
    os.symlink(target, temporary)
    os.replace(temporary, os.path.join(report_dir, name))


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        task_vars = task_vars or {}
        _, args = self.validate_argument_spec(argument_spec={
            "hosts": {"type": "list", "elements": "str", "required": True},
            "report_dir": {"type": "str", "required": True},
            "python": {"type": "str", "default": "python3"},
        })
        # Each host's variables as they were set, not templated again.
        raw = {host: task_vars["hostvars"].raw_get(host) for host in args["hosts"]}
        rows = fill_verify_row.hosts_rows(raw)
        report_dir = os.path.abspath(os.path.expanduser(args["report_dir"]))
        for row in rows:
            line = "%s %s %s" % (row.get("host"), row.get("path"), row.get("result"))
            if row.get("reason"):
                line += ": " + row["reason"]
            display.display(line.replace("\n", "\\n"))
        # A WARN fails the play on the hosts that set fill_verify_fail_on_warn.
        strict = [host for host, found in raw.items()
                  if ((found.get("fill_verify__prepared") or {}).get("settings") or {}).get("fail_on_warn")]
        result.update(fill_verify_row.tally(rows, strict))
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
        script = self._find_needle("files", "fill_verify_render.py")
        writers = (("summary.csv", write_csv), ("junit.xml", write_junit), ("results.json", write_results),
                   ("report.html", html_writer(args["python"], script)))
        for name, writer in writers:
            try:
                writer(os.path.join(report_dir, folder, name), rows)
                link(report_dir, name, os.path.join(folder, name))
            except OSError as error:
                problems.append("cannot write %s in %s: %s" % (name, os.path.join(report_dir, folder), error))
        result.update({"report_path": os.path.join(report_dir, folder), "changed": True})
        if problems:
            result.update({"failed": True, "msg": "; ".join(problems)})
        return result
