"""The fleet report's row (module_utils/fill_verify_row.py): the verdict of a
run from its exit status and output, a host's rows, the report's rows."""
import json
import pathlib
import signal
import sys
import unittest

COLLECTION = (pathlib.Path(__file__).resolve().parents[2]
              / "ansible/collections/ansible_collections/fill_verify/fill_verify")
sys.path.insert(0, str(COLLECTION / "plugins/module_utils"))
import fill_verify_row as row_module  # noqa: E402

PASS, FAIL = "RESULT:PASS\n", "RESULT:FAIL\n"
HEAD = "Application will write 1 MB to disk\nApplication will Start write at offset 0 MB\n"
TIMEOUT = 20


def exited(code):
    """The wait status of a process that exited with code."""
    return code << 8


def killed(number):
    """The wait status of a process killed by signal number."""
    return number


class Verdicts(unittest.TestCase):
    def test_the_tool(self):
        """fill_verify: (wait status, output, seconds) -> (result, exit_status, reason)."""
        cases = (
            ("exit 0 with the result line", exited(0), HEAD + PASS, 3, ("PASS", 0, "")),
            ("exit 0 without the result line", exited(0), HEAD, 3,
             ("ERROR", 0, "exit status 0 without a verdict")),
            ("exit 0 with RESULT:PASS not last", exited(0), PASS + "more\n", 3,
             ("ERROR", 0, "exit status 0 without a verdict")),
            ("255 with FAIL", exited(255), HEAD + "Read back failed to match\n" + FAIL, 3, ("FAIL", 255, "")),
            ("255 with PASS", exited(255), HEAD + PASS, 3, ("ERROR", 255, (HEAD + PASS).strip())),
            ("a bare 255, nothing written", exited(255), "", 3,
             ("ERROR", 255, "exit status 255 without a verdict")),
            ("255 refused before any test", exited(255),
             "MB_to_fill '2147483648' is too large: the largest is 2147483647\n", 0.1,
             ("ERROR", 255, "MB_to_fill '2147483648' is too large: the largest is 2147483647")),
            ("124 at the limit", exited(124), HEAD, TIMEOUT - 0.5,
             ("ERROR", None, "timed out after 20 seconds")),
            ("124 before the limit", exited(124), "", 2, ("ERROR", 124, "exit status 124 without a verdict")),
            ("137 at the limit", exited(137), HEAD, TIMEOUT + 10, ("ERROR", None, "timed out after 20 seconds")),
            ("SIGKILL", killed(signal.SIGKILL), HEAD, 2, ("ERROR", -9, "killed by signal SIGKILL")),
            ("SIGKILL at the limit", killed(signal.SIGKILL), HEAD, TIMEOUT, ("ERROR", None, "timed out after 20 seconds")),
            ("SIGTERM", killed(signal.SIGTERM), HEAD, 2, ("ERROR", -15, "killed by signal SIGTERM")),
            ("127: no such program", exited(127), "timeout: failed to run command 'x': No such file or directory\n", 0,
             ("ERROR", 127, "could not start the tool (timeout(1) exit status 127): "
                            "timeout: failed to run command 'x': No such file or directory")),
            ("126: not executable", exited(126), "", 0,
             ("ERROR", 126, "could not start the tool (timeout(1) exit status 126): ")),
            ("1", exited(1), "", 1, ("ERROR", 1, "exit status 1 without a verdict")),
        )
        for name, status, output, seconds, wanted in cases:
            with self.subTest(name):
                row = row_module.new_row("/t/fv.bin", 1)
                row["output"] = output
                row_module.write_verdict(row, status, TIMEOUT, seconds)
                self.assertEqual((row["result"], row["exit_status"], row["reason"]), wanted)

    def test_a_file_the_tool_did_not_open(self):
        """A refusal (nothing written, no read-back) is ERROR with the tool's
        reason from standard error; a run that opened its file and then
        failed stays FAIL: (path, output, standard error) -> (result, reason)."""
        missing = "start_tests: error 2 opening file descriptor for '%s'Failed to open file %s\n"
        said = "fill_verify: cannot create '/m/fv.bin' (No such file or directory): its folder does not exist\n"
        odd = "/t/a\nRESULT:FAIL\nFailed to open file /t/b"
        cases = (
            ("a missing folder", "/m/fv.bin", HEAD + missing % ("/m/fv.bin", "/m/fv.bin") + FAIL, said,
             ("ERROR", said.strip())),
            ("a mounted device, two sentences", "/dev/sdz", HEAD + "Failed to open file /dev/sdz\n" + FAIL,
             "fill_verify: '/dev/sdz' holds ext4\nnoise\nfill_verify: unmount it\n",
             ("ERROR", "fill_verify: '/dev/sdz' holds ext4; fill_verify: unmount it")),
            ("no sentence: the line before the result", "/m/fv.bin",
             HEAD + missing % ("/m/fv.bin", "/m/fv.bin") + FAIL, "",
             ("ERROR", (missing % ("/m/fv.bin", "/m/fv.bin")).strip())),
            ("a path with a newline", "/t/a\nb", HEAD + "Failed to open file /t/a\nb\n" + FAIL, said,
             ("ERROR", said.strip())),
            ("another path's open failed", "/t/fv.bin", HEAD + "Failed to open file /t/other\n" + FAIL, said,
             ("FAIL", "")),
            ("a write that failed after the open", "/t/fv.bin",
             HEAD + "Write error 5 Input/output error at offset 0\n" + FAIL, said, ("FAIL", "")),
            ("a mismatch", "/t/fv.bin", HEAD + "Read back failed to match\n" + FAIL, said, ("FAIL", "")),
            ("a path that prints a fake ending", odd, HEAD + "Failed to open file %s\n" % odd + FAIL, said,
             ("ERROR", said.strip())),
            ("an open failure before other failures", "/t/b",
             HEAD + "Failed to open file /t/b\nRead back failed to match\n" + FAIL, said, ("FAIL", "")),
        )
        for name, path, output, messages, wanted in cases:
            with self.subTest(name):
                row = row_module.new_row(path, 1)
                row["output"] = output
                row_module.write_verdict(row, exited(255), TIMEOUT, 1, messages)
                self.assertEqual((row["result"], row["exit_status"], row["reason"]), wanted[:1] + (255,) + wanted[1:])

    def test_the_checker_and_the_probe(self):
        """A program with a JSON report: (mode, wait status, report, standard
        error) -> (result, exit_status, reason, figures taken from the report)."""
        check_pass = {"result": "PASS", "classes": {"ok": 8388608, "blank": 0}, "capacity": None}
        check_fail = {"result": "FAIL", "classes": {"ok": 4096, "blank": 4096}, "capacity": 6291456}
        genuine = {"result": "PASS", "kind": "genuine", "claimed_bytes": 8388608, "usable_bytes": 8388608}
        fake = {"result": "FAIL", "kind": "wraparound", "claimed_bytes": 268435456, "usable_bytes": 16777216}
        cases = (
            ("check", exited(0), check_pass, "", ("PASS", 0, "", {"bytes_verified": 8388608})),
            ("check", exited(1), check_fail, "", ("FAIL", 1, "", {"bytes_verified": 4096})),
            ("check", exited(255), check_fail, "", ("FAIL", 255, "", {"bytes_verified": 4096})),
            ("check", exited(0), check_fail, "", ("ERROR", 0, "the checker exited with status 0 without a report",
                                                  {"bytes_verified": 4096})),
            ("check", exited(2), None, "fill_verify_check: /x: No such file or directory\n",
             ("ERROR", 2, "fill_verify_check: /x: No such file or directory", {})),
            ("check", exited(2), None, "", ("ERROR", 2, "the checker exited with status 2 without a report", {})),
            ("check", exited(124), None, "", ("ERROR", None, "timed out after 20 seconds", {}, TIMEOUT)),
            ("check", killed(signal.SIGKILL), None, "", ("ERROR", -9, "killed by signal SIGKILL", {})),
            ("probe", exited(0), genuine, "", ("PASS", 0, "", {"probe_kind": "genuine", "usable_bytes": 8388608,
                                                               "claimed_bytes": 8388608})),
            ("probe", exited(1), fake, "", ("FAIL", 1, "", {"probe_kind": "wraparound", "usable_bytes": 16777216,
                                                            "claimed_bytes": 268435456})),
            ("probe", exited(255), fake, "", ("ERROR", 255, "the probe exited with status 255 without a report",
                                              {"probe_kind": "wraparound"})),
            ("probe", exited(2), None, "fill_verify_probe: /dev/sdz: Permission denied\n",
             ("ERROR", 2, "fill_verify_probe: /dev/sdz: Permission denied", {})),
            ("probe", killed(signal.SIGKILL), None, "", ("ERROR", -9, "killed by signal SIGKILL", {})),
            ("probe", exited(127), None, "", ("ERROR", 127, "the probe exited with status 127 without a report", {})),
        )
        for mode, status, report, messages, wanted in cases:
            result, exit_status, reason, figures = wanted[:4]
            seconds = wanted[4] if len(wanted) > 4 else 2
            with self.subTest(mode=mode, status=status, report=report):
                row = row_module.new_row("/t/fv.bin", 8, mode)
                output = b"" if report is None else json.dumps(report).encode()
                verdict = row_module.check_verdict if mode == "check" else row_module.probe_verdict
                verdict(row, status, TIMEOUT, seconds, output, messages)
                self.assertEqual((row["result"], row["exit_status"], row["reason"]), (result, exit_status, reason))
                for key, value in figures.items():
                    self.assertEqual(row.get(key), value, key)
                self.assertEqual(row.get(mode), report)
                self.assertEqual(row["output"], output.decode() + messages)

    def test_a_probe_that_left_its_journal(self):
        row = row_module.new_row("/dev/sdz", 0, "probe")
        row_module.probe_verdict(row, killed(signal.SIGKILL), TIMEOUT, 2, b"", "")
        row_module.journal_left(row, "/w/j", "/w/fill_verify_probe --undo /w/j")
        self.assertEqual((row["result"], row["journal"], row["reason"]), (
            "ERROR", "/w/j", "killed by signal SIGKILL; the probe left its journal /w/j: the drive holds "
                             "probe blocks until '/w/fill_verify_probe --undo /w/j' is run on the host"))


class Rows(unittest.TestCase):
    TARGETS = [{"path": "/a", "megabytes": 1, "mode": "write"}, {"path": "/b{{ }}", "megabytes": 0, "mode": "check"}]

    def test_a_host(self):
        ran = [dict(row_module.new_row("/b{{ }}", 0, "check"), result="PASS", reason="{{ x }}")]
        cases = (
            ("nothing may run", "bad checksum: x", ["", ""], None, False,
             [("ERROR", "bad checksum: x"), ("ERROR", "bad checksum: x")]),
            ("one refused, one ran", "", ["refused: /a is a directory", ""], ran, False,
             [("ERROR", "refused: /a is a directory"), ("PASS", "{{ x }}")]),
            ("check mode", "", ["", ""], None, False,
             [("PLANNED", "would run: /a 1 (check mode)"), ("PLANNED", "would run: /b{{ }} 0 (check mode)")]),
            ("fill_verify_stop", "", ["", "refused: no"], None, True,
             [("STOPPED", "not run: fill_verify_stop is set"), ("ERROR", "refused: no")]),
            # A verdict collected before the play failed on the host stays.
            ("failed after its verdicts", "", ["refused: no", ""], ran, False,
             [("ERROR", "refused: no"), ("PASS", "{{ x }}")], "the play failed on the host: gone"),
            ("failed before any verdict", "", ["", ""], None, False,
             [("ERROR", "the play failed on the host: gone")] * 2, "the play failed on the host: gone"),
            ("failed with fewer verdicts than targets", "", ["", ""],
             [dict(row_module.new_row("/a", 1), result="PASS", reason="{{ x }}")], False,
             [("PASS", "{{ x }}"), ("ERROR", "the play failed on the host: gone")],
             "the play failed on the host: gone"),
        )
        for name, host_error, refused, results, stop, wanted, *failure in cases:
            with self.subTest(name):
                rows = row_module.host_rows(self.TARGETS, refused, host_error, results, stop, *failure)
                self.assertEqual([(row["result"], row["reason"]) for row in rows], wanted)
                self.assertEqual([row["path"] for row in rows], ["/a", "/b{{ }}"])

    def test_a_host_that_did_not_pass(self):
        cases = (
            ("every target passed", [{"path": "/a", "result": "PASS"}], ""),
            ("nothing ran", [{"path": "/a", "result": "PLANNED", "reason": "would run"},
                             {"path": "/b", "result": "STOPPED"}],
             "2 of 2 targets of h did not pass: /a PLANNED (would run); /b STOPPED"),
            ("a FAIL, a reason with a line end, no target", [
                {"path": "/a", "result": "PASS"}, {"path": "/b{{ }}", "result": "FAIL"},
                {"path": "", "result": "ERROR", "reason": "x\ny {{ }}"}],
             "2 of 3 targets of h did not pass: /b{{ }} FAIL; (no target) ERROR (x\\ny {{ }})"),
        )
        for name, rows, wanted in cases:
            with self.subTest(name):
                self.assertEqual(row_module.outcome("h", rows), wanted)

    def test_the_report(self):
        rows = row_module.report_rows(
            ["h1", "h2", "h3", "h4"],
            {"h1": [{"path": "/a", "result": "PASS"}, {"path": "/b", "result": "FAIL"}], "h2": "text",
             "h3": [], "h4": None},
            {"h2": "Validation of arguments failed: {{ }}"})
        self.assertEqual([(row["host"], row["path"], row["result"], row.get("reason")) for row in rows], [
            ("h1", "/a", "PASS", None), ("h1", "/b", "FAIL", None),
            ("h2", "", "ERROR", "no result from the host: the play stopped on it: Validation of arguments failed: {{ }}"),
            ("h3", "", "ERROR", "no result from the host: the play stopped on it: unknown error"),
            ("h4", "", "ERROR", "no result from the host: the play stopped on it: unknown error")])
        self.assertEqual(row_module.tally(rows),
                         {"targets": 5, "passed": 1, "not_passed": 4, "warned": 0, "failing": 4})
        self.assertEqual(row_module.tally([{"result": "PLANNED"}]),
                         {"targets": 1, "passed": 0, "not_passed": 1, "warned": 0, "failing": 0})
        # WARN is no pass, and fails the play only on the hosts that ask.
        warned = [{"host": "h1", "result": "WARN"}, {"host": "h2", "result": "WARN"},
                  {"host": "h2", "result": "PASS"}]
        self.assertEqual(row_module.tally(warned),
                         {"targets": 3, "passed": 1, "not_passed": 2, "warned": 2, "failing": 0})
        self.assertEqual(row_module.tally(warned, fail_on_warn=["h2"])["failing"], 1)

    def test_smart_verdict(self):
        """The tool's verdict and the drive's SMART in one row: (tool's result,
        smart) -> (result, reason); the output and exit status stay."""
        reason = "FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run"
        cases = (
            ("PASS", "ok", "", "PASS", ""),
            ("PASS", "none", "no SMART: /dev/loop0: Unable to detect device type", "PASS", ""),
            ("PASS", "fail", reason, "FAIL", "SMART: " + reason),
            ("PASS", "warn", "WARN: ATA 199 UDMA_CRC_Error_Count was 108 before the run", "WARN",
             "SMART: WARN: ATA 199 UDMA_CRC_Error_Count was 108 before the run"),
            ("FAIL", "fail", reason, "FAIL", ""),
            ("FAIL", "warn", "WARN: x", "FAIL", ""),
            ("ERROR", "fail", reason, "ERROR", "timed out after 20 seconds"),
        )
        for tool, smart, smart_reason, result, row_reason in cases:
            with self.subTest(tool=tool, smart=smart):
                row = dict(row_module.new_row("/dev/loop0", 4), result=tool, exit_status=0,
                           output=HEAD + PASS, reason="timed out after 20 seconds" if tool == "ERROR" else "")
                row_module.smart_verdict(row, {"smart": smart, "smart_reason": smart_reason,
                                               "model": "M", "serial": "S", "power_on_hours": 7})
                self.assertEqual((row["result"], row["reason"], row["output"], row["exit_status"]),
                                 (result, row_reason, HEAD + PASS, 0))
                fields = dict(zip(row_module.COLUMNS, row_module.csv_fields(row)))
                self.assertEqual([fields[key] for key in ("smart", "smart_reason", "model", "serial",
                                                          "power_on_hours")],
                                 [smart, smart_reason, "M", "S", "7"])

    def test_csv_fields(self):
        row = dict(row_module.new_row("/a", 8, "check"), host="h", result="PASS", exit_status=0,
                   check={"capacity": 6291456, "classes": {"ok": 8388608, "blank": 0, "foreign": 4096}})
        fields = dict(zip(row_module.COLUMNS, row_module.csv_fields(row)))
        self.assertEqual([fields[key] for key in ("host", "path", "megabytes", "result", "exit_status", "started",
                                                  "mode", "capacity", "classes", "probe_kind")],
                         ["h", "/a", "8", "PASS", "0", "", "check", "6291456", "ok 8388608 foreign 4096", ""])
        self.assertEqual(len(set(row_module.COLUMNS)), len(row_module.COLUMNS))
        self.assertTrue(set(row_module.COLUMNS) - {"capacity", "classes"} <= set(row_module.KEYS))


if __name__ == "__main__":
    unittest.main()
