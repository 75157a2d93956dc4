"""The fleet report's files from rows made for each case: junit.xml and
summary.csv (the report action), fill_verify.prom and the page (the render
script), and the speed figures the sampler makes of a run's samples. Every
file is parsed back, never grepped."""
import csv
import io
import os
import pathlib
import re
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[2]
FILES = ROOT / "ansible/collections/ansible_collections/fill_verify/fill_verify/roles/fill_verify/files"
sys.path.insert(0, str(FILES))
sys.dont_write_bytecode = True
import fill_verify_render  # noqa: E402
import fill_verify_sampling  # noqa: E402
# The report action imports the row module as a collection's plugin does:
# through Ansible's collection loader, over this tree's collections.
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder  # noqa: E402

_AnsibleCollectionFinder(paths=[str(ROOT / "ansible/collections")])._install()
from ansible_collections.fill_verify.fill_verify.plugins.action import fill_verify_report  # noqa: E402

MIB = 1048576


def row(host, path, result, reason="", **more):
    made = {"host": host, "path": path, "megabytes": 1, "mode": "write", "result": result,
            "exit_status": None, "reason": reason, "output": "", "started": None,
            "finished": None, "seconds": None}
    made.update(more)
    return made


def parse_prom(text):
    """{(name, sorted labels): value} as node_exporter reads a textfile:
    raises on a second TYPE of a metric or a second sample of a series."""
    samples, typed = {}, set()
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP "):
            continue
        match = re.fullmatch(r"# TYPE (\w+) gauge", line)
        if match:
            if match.group(1) in typed:
                raise ValueError("%s typed twice" % match.group(1))
            typed.add(match.group(1))
            continue
        match = re.fullmatch(r"(\w+)\{(.*)\} (\S+)", line)
        if not match or match.group(1) not in typed:
            raise ValueError("bad line %r" % line)
        labels = tuple(sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', match.group(2))))
        key = (match.group(1), labels)
        if key in samples:
            raise ValueError("a second sample of %r" % (key,))
        samples[key] = float(match.group(3))
    return samples


class JUnit(unittest.TestCase):
    def test_each_result_is_its_own_kind_of_testcase(self):
        rows = [row("h", "/p/pass", "PASS", seconds=1.5, output="RESULT:PASS\n"),
                row("h", "/p/fail", "FAIL", exit_status=255, output="RESULT:FAIL\n"),
                row("h", "/p/error", "ERROR", "refused: a directory"),
                row("h", "/p/planned", "PLANNED", "would run: /p/planned 1 (check mode)"),
                row("h", "/p/stopped", "STOPPED", "not run: fill_verify_stop is set")]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "junit.xml")
            fill_verify_report.write_junit(path, rows)
            root = ET.parse(path).getroot()
        suite = root.find("testsuite")
        cases = {case.get("name"): case for case in suite.findall("testcase")}
        kinds = {name: [child.tag for child in case if child.tag != "system-out"]
                 for name, case in cases.items()}
        self.assertEqual(kinds, {"/p/pass": [], "/p/fail": ["failure"], "/p/error": ["error"],
                                 "/p/planned": ["skipped"], "/p/stopped": ["error"]})
        self.assertEqual(cases["/p/stopped"].find("error").get("message"),
                         "STOPPED: not run: fill_verify_stop is set")
        self.assertEqual(cases["/p/error"].find("error").get("message"), "refused: a directory")
        self.assertEqual(cases["/p/planned"].find("skipped").get("message"),
                         "would run: /p/planned 1 (check mode)")
        for element in (root, suite):
            self.assertEqual([element.get(k) for k in ("tests", "failures", "errors", "skipped")],
                             ["5", "1", "2", "1"])


class Csv(unittest.TestCase):
    def test_a_path_that_is_not_utf8_is_written_as_its_bytes(self):
        # \udcff: the byte 0xff of a path read with surrogateescape; \ud800
        # stands for no byte at all.
        rows = [row("h", "/p/caf\u00e9-\udcff\udcfe.bin", "PASS"), row("h", "/p/\ud800.bin", "ERROR", "r")]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "summary.csv")
            fill_verify_report.write_csv(path, rows)
            with open(path, "rb") as source:
                data = source.read()
        lines = list(csv.reader(io.StringIO(data.decode("utf-8", "surrogateescape"), newline="")))
        self.assertEqual(lines[1][1].encode("utf-8", "surrogateescape"), "/p/caf\u00e9-".encode() + b"\xff\xfe.bin")
        self.assertEqual(lines[2][1], "/p/\ufffd.bin")
        self.assertEqual(os.fsencode(lines[1][1]), "/p/caf\u00e9-".encode() + b"\xff\xfe.bin")


class Prometheus(unittest.TestCase):
    def test_one_series_per_target_and_no_time_for_a_run_that_never_was(self):
        twice = "refused: /t/twice.bin is listed 2 times for this host"
        rows = [row("h", "/t/twice.bin", "ERROR", twice), row("h", "/t/twice.bin", "ERROR", twice),
                row("h", "/t/ran.bin", "PASS", finished="2026-12-16T08:00:01.745Z", bytes_written=MIB),
                row("h", "/t/ran.bin", "FAIL", finished="2026-12-16T08:00:00.500Z", bytes_written=MIB // 2),
                row("h", "/t/ran.bin", "PASS", mode="check", finished="2026-12-16T08:00:02.000Z")]
        samples = parse_prom(fill_verify_render.prometheus_text(rows))
        series = {labels for name, labels in samples if name == "fill_verify_result"}
        self.assertEqual(len(series), 3 * 3)
        key = (("mode", "write"), ("target", "/t/ran.bin"))
        # Two runs of one series: the FAIL speaks, with its own time and bytes.
        self.assertEqual(samples[("fill_verify_result", tuple(sorted(key + (("result", "FAIL"),))))], 1)
        self.assertEqual(samples[("fill_verify_bytes_written", key)], MIB // 2)
        self.assertEqual(samples[("fill_verify_last_run_timestamp_seconds", key)], 1797408000.5)
        stamps = {dict(labels)["target"] for name, labels in samples
                  if name == "fill_verify_last_run_timestamp_seconds"}
        self.assertEqual(stamps, {"/t/ran.bin"})


if __name__ == "__main__":
    unittest.main()
