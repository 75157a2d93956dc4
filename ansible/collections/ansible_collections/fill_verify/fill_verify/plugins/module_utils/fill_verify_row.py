"""The row of the fleet report: one target's result on one host.

Every part of the collection that makes or reads a row takes it from here:
the runner on the host (a copy of this file beside it: only the standard
library), the watch, the record of a host's rows and the report on the
controller. A row is a dictionary:

    path, megabytes, mode        the target, as the role read it
    result                       PASS, FAIL, ERROR, WARN (the tool passed,
                                 the drive's SMART warns), and PLANNED
                                 (--check) or STOPPED (fill_verify_stop)
    exit_status                  the program's, or None
    started, finished, seconds   the run's times (ISO 8601 UTC), or None
    output, reason               what the program printed; why there is
                                 no verdict
    tool_version                 what the program that ran prints for
                                 --version
    device, file_system          what holds the target: the block device
                                 (itself, for a block device) and the file
                                 system type ("" for a block device)
    host                         added by the report

and from the sampler (bytes_written, bytes_verified, counts_exact,
write_mib_s, read_mib_s, slowest_write, slowest_read, samples), the checker
(check, bytes_verified), the probe (probe, claimed_bytes, usable_bytes,
probe_kind, journal), and what the drive said of itself (smart_verdict:
smart, smart_reason, model, serial, power_on_hours, smart_device,
smart_note, smart_before, smart_after, smart_changes, smart_output). Values
are the host's data: they are never templated.
"""

from __future__ import annotations

import json
import os
import signal
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

Row = Dict[str, Any]

# The columns of summary.csv, in order: a key of a row becomes a column by
# its name here; new columns go after the existing ones.
COLUMNS = ("host", "path", "megabytes", "result", "exit_status", "started", "finished", "seconds",
           "bytes_written", "bytes_verified", "write_mib_s", "read_mib_s", "reason", "tool_version",
           "mode", "capacity", "classes", "claimed_bytes", "usable_bytes", "probe_kind",
           "smart", "smart_reason", "model", "serial", "power_on_hours", "device", "file_system")
# Every key a row may hold; all but host, path and result may be missing or
# None.
KEYS = ("host", "path", "megabytes", "mode", "result", "exit_status", "reason", "output",
        "started", "finished", "seconds", "bytes_written", "bytes_verified",
        "write_mib_s", "read_mib_s", "slowest_write", "slowest_read", "samples",
        "counts_exact", "tool_version", "size_class", "check", "probe", "claimed_bytes",
        "usable_bytes", "probe_kind", "journal", "smart", "smart_reason", "model", "serial",
        "power_on_hours", "smart_device", "smart_note", "smart_before", "smart_after",
        "smart_changes", "smart_output", "device", "file_system")
VERDICTS = ("PASS", "FAIL", "ERROR")
# A run the tool passed on a drive whose SMART warns: counted apart, never a
# pass; the play fails on it only where fill_verify_fail_on_warn is set.
WARN = "WARN"
# timeout(1)'s statuses: the limit was reached (124, or 137 and -9 once it
# had to kill), and the program could not be started (125 to 127).
TIMED_OUT = (124, 137, -9)
NOT_STARTED = (125, 126, 127)


def new_row(path: Any, megabytes: Any, mode: Any = "write", reason: str = "") -> Row:
    """A target's row before it has a verdict: ERROR, with reason."""
    return {"path": path, "megabytes": megabytes, "mode": mode, "result": "ERROR",
            "exit_status": None, "started": None, "finished": None, "seconds": None,
            "output": "", "reason": reason, "tool_version": ""}


def _timed_out(row: Row, code: int, timeout: int, elapsed: float) -> bool:
    """Marks the row timed out when the program ended at its time limit."""
    if code in TIMED_OUT and elapsed >= timeout - 1:
        row["exit_status"] = None
        row["reason"] = "timed out after %d seconds" % timeout
        return True
    return False


def not_opened(output: str, path: str) -> bool:
    """Whether the tool's output says it never opened path: its last lines
    are "Failed to open file PATH" and RESULT:FAIL. It then wrote nothing
    and read nothing back (a refusal: a mounted device, a missing folder, a
    device node that does not exist)."""
    shown = os.fsencode(path).decode("utf-8", "replace") if isinstance(path, str) else str(path)
    return output.endswith("Failed to open file %s\nRESULT:FAIL\n" % shown)


def write_verdict(row: Row, status: int, timeout: int, elapsed: float, messages: str = "") -> None:
    """Fills in the row of fill_verify, which ended with wait status status
    after elapsed seconds (its output already in the row; messages: what it
    wrote on standard error): PASS is exit 0 with RESULT:PASS last, FAIL
    exit 255 with RESULT:FAIL last after the file was opened, anything else
    ERROR with why; a file the tool refused to open is ERROR with the
    tool's own reason (its "fill_verify: ..." lines)."""
    code = os.waitstatus_to_exitcode(status)
    row["exit_status"] = code
    output = row["output"]
    if _timed_out(row, code, timeout, elapsed):
        return
    if code < 0:
        row["reason"] = "killed by signal %s" % signal.Signals(-code).name
    elif code == 0 and output.endswith("RESULT:PASS\n"):
        row["result"] = "PASS"
    elif code == 255 and not_opened(output, row["path"]):
        # Nothing was written: the storage was not tested, so not failed.
        said = [line for line in messages.splitlines() if line.startswith("fill_verify: ")]
        lines = output.splitlines()
        row["reason"] = "; ".join(said) or (lines[-2] if len(lines) > 1 else "the tool did not open the file")
    elif code == 255 and output.endswith("RESULT:FAIL\n"):
        row["result"] = "FAIL"
    elif code == 255:
        # Refused before any test (a size too large, say): the message is why.
        row["reason"] = output.strip() or "exit status 255 without a verdict"
    elif code in NOT_STARTED:
        row["reason"] = "could not start the tool (timeout(1) exit status %d): %s" % (
            code, output.strip())
    else:
        row["reason"] = "exit status %d without a verdict" % code


def json_verdict(row: Row, status: int, timeout: int, elapsed: float, output: bytes,
                 messages: str, key: str, verdicts: Sequence[Tuple[str, int]],
                 program: str) -> Optional[Dict[str, Any]]:
    """Fills in the row of a program that prints a JSON report on output and
    ended with wait status status: the report goes in as key, the result is
    its result where (result, exit status) is one of verdicts, else ERROR
    with why. Returns the report, or None without one."""
    code = os.waitstatus_to_exitcode(status)
    row["exit_status"] = code
    # Its report, then what it said on standard error.
    row["output"] = output.decode("utf-8", "replace") + messages
    try:
        found = json.loads(output.decode("utf-8", "surrogateescape"))
    except ValueError:
        found = None
    if not isinstance(found, dict):
        found = None
    else:
        row[key] = found
    if _timed_out(row, code, timeout, elapsed):
        pass
    elif found is not None and (found.get("result"), code) in verdicts:
        row["result"] = found["result"]
    elif code < 0:
        row["reason"] = "killed by signal %s" % signal.Signals(-code).name
    else:
        row["reason"] = messages.strip() or "%s exited with status %d without a report" % (program, code)
    return found


def check_verdict(row: Row, status: int, timeout: int, elapsed: float, output: bytes,
                  messages: str) -> None:
    """Fills in the row of the checker: its result where it gave one (it
    exits 0 on PASS, and 1 or, in older releases, 255 on FAIL), else ERROR;
    the bytes it found as written are bytes_verified."""
    found = json_verdict(row, status, timeout, elapsed, output, messages, "check",
                         (("PASS", 0), ("FAIL", 1), ("FAIL", 255)), "the checker")
    classes = found.get("classes") if found is not None else None
    if isinstance(classes, dict) and isinstance(classes.get("ok"), int):
        row["bytes_verified"] = classes["ok"]


def probe_verdict(row: Row, status: int, timeout: int, elapsed: float, output: bytes,
                  messages: str) -> None:
    """Fills in the row of the probe: PASS (exit status 0) for a genuine
    drive, FAIL (1) for a fake or damaged one, else ERROR; what it found as
    claimed_bytes, usable_bytes and probe_kind."""
    found = json_verdict(row, status, timeout, elapsed, output, messages, "probe",
                         (("PASS", 0), ("FAIL", 1)), "the probe")
    for key, name in (("claimed_bytes", "claimed_bytes"), ("usable_bytes", "usable_bytes"),
                      ("kind", "probe_kind")):
        if found and key in found:
            row[name] = found[key]


def journal_left(row: Row, journal: str, undo: str) -> None:
    """Makes the row of a probe that left its journal an ERROR that names
    the journal and undo, the command that writes its blocks back."""
    row["result"] = "ERROR"
    row["journal"] = journal
    row["reason"] = ("%s; the probe left its journal %s: the drive holds probe blocks until "
                     "'%s' is run on the host" % (row["reason"] or "the probe ended", journal, undo))


def smart_verdict(row: Row, fields: Mapping[str, Any]) -> None:
    """Adds what the drive said of itself before and after the run (fields:
    smart, which is ok, warn, fail or none, smart_reason and the other
    smart_* keys, model, serial, power_on_hours) to the row of a run that
    has its verdict, and joins the two: a PASS on a drive whose SMART fails
    is FAIL, on one whose SMART warns WARN, each with "SMART: " and the
    reasons as the row's reason; a FAIL or an ERROR stays as it is (the
    SMART columns say the rest), and so does a PASS on a drive that is ok or
    has no SMART. The tool's output and exit status are never changed."""
    row.update(fields)
    smart = fields.get("smart")
    if row.get("result") == "PASS" and smart in ("fail", "warn"):
        row["result"] = "FAIL" if smart == "fail" else WARN
        row["reason"] = "SMART: %s" % (fields.get("smart_reason") or smart)


def host_rows(targets: Sequence[Mapping[str, Any]], refused: Sequence[str], host_error: str,
              results: Optional[Sequence[Row]], stop: bool, failure: str = "") -> List[Row]:
    """A host's rows, one per target in order: ERROR with host_error when
    nothing could run on the host, ERROR with the target's refusal, the
    runner's row of each target that ran (results holds them in order, None
    when nothing ran; a verdict there stays whatever failed after it),
    ERROR with failure (why the play stopped on the host) for a target
    without one, STOPPED under fill_verify_stop, else PLANNED (nothing
    ran: check mode)."""
    rows: List[Row] = []
    ran = iter(results or [])
    for target, why in zip(targets, refused):
        row = new_row(target["path"], target["megabytes"], target["mode"])
        del row["tool_version"]
        if host_error:
            row["reason"] = host_error
        elif why:
            row["reason"] = why
        elif results is not None:
            row = next(ran, dict(row, reason=failure or "no verdict from the host"))
        elif failure:
            row["reason"] = failure
        elif stop:
            row.update(result="STOPPED", reason="not run: fill_verify_stop is set")
        else:
            row.update(result="PLANNED", reason="would run: %s %s (check mode)" % (
                target["path"], target["megabytes"]))
        rows.append(row)
    return rows


def report_rows(hosts: Iterable[str], results: Mapping[str, Any],
                failures: Mapping[str, Any]) -> List[Row]:
    """The report's rows: each host's rows with its name added, in the order
    of hosts; a host without rows (the play stopped on it before the role
    recorded them: results has none for it, or not a list of rows) has one
    ERROR row naming failures' reason."""
    rows: List[Row] = []
    for host in hosts:
        mine = results.get(host)
        if isinstance(mine, (list, tuple)) and mine and all(isinstance(row, Mapping) for row in mine):
            rows.extend(dict(row, host=host) for row in mine)
        else:
            row = {"host": host, "path": "", "megabytes": None, "result": "ERROR",
                   "reason": "no result from the host: the play stopped on it: %s"
                             % (failures.get(host) or "unknown error")}
            rows.append(row)
    return rows


def hosts_rows(raw: Mapping[str, Mapping[str, Any]]) -> List[Row]:
    """report_rows of the hosts of raw (each host's variables as they were
    set, hostvars.raw_get: what came from a host is never templated), in its
    order: each host's fill_verify_results (a variable, else a fact), or why
    the play stopped on it (fill_verify__failure)."""
    results = {}
    for host, found in raw.items():
        mine = found.get("fill_verify_results")
        if mine is None:
            mine = (found.get("ansible_facts") or {}).get("fill_verify_results")
        results[host] = mine
    return report_rows(list(raw), results,
                       {host: found.get("fill_verify__failure") for host, found in raw.items()})


def tally(rows: Sequence[Mapping[str, Any]], fail_on_warn: Iterable[Any] = ()) -> Dict[str, int]:
    """Counts of the report's rows: targets, passed, not_passed (anything
    but PASS), warned (WARN) and failing (FAIL or ERROR, and WARN on the
    hosts of fail_on_warn: the play fails on any)."""
    strict = set(fail_on_warn)
    return {"targets": len(rows),
            "passed": sum(1 for row in rows if row.get("result") == "PASS"),
            "not_passed": sum(1 for row in rows if row.get("result") != "PASS"),
            "warned": sum(1 for row in rows if row.get("result") == WARN),
            "failing": sum(1 for row in rows if row.get("result") in ("FAIL", "ERROR") or (
                row.get("result") == WARN and row.get("host") in strict))}


def outcome(host: str, rows: Sequence[Mapping[str, Any]], passes: Sequence[str] = ("PASS",)) -> str:
    """Why a host failed: its targets that did not pass (PLANNED and
    STOPPED are not passes), each with its result and reason, on one line;
    "" when every target passed."""
    bad = [row for row in rows if row.get("result") not in passes]
    if not bad:
        return ""
    named = []
    for row in bad:
        text = "%s %s" % (row.get("path") or "(no target)", row.get("result"))
        if row.get("reason"):
            text += " (%s)" % row["reason"]
        named.append(text.replace("\n", "\\n"))
    return "%d of %d targets of %s did not pass: %s" % (len(bad), len(rows), host, "; ".join(named))


def derived(row: Mapping[str, Any]) -> Row:
    """The row with the columns taken from the checker's report: capacity,
    and the classes that hold bytes as "ok 8388608 blank 4096"."""
    found = row.get("check")
    report: Dict[str, Any] = found if isinstance(found, dict) else {}
    listed = report.get("classes")
    classes: Dict[str, Any] = listed if isinstance(listed, dict) else {}
    return dict(row, capacity=report.get("capacity"),
                classes=" ".join("%s %s" % (name, count) for name, count in classes.items() if count) or None)


def csv_fields(row: Mapping[str, Any]) -> List[str]:
    """The row's line of summary.csv, a text per column ("" for None)."""
    full = derived(row)
    return ["" if full.get(name) is None else str(full.get(name)) for name in COLUMNS]
