"""The fleet report's files from rows made for each case: junit.xml and
summary.csv (the report action), fill_verify.prom and the page (the render
script), and the speed figures the sampler makes of a run's samples. Every
file is parsed back, never grepped."""
import csv
import html.parser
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
        self.assertEqual(len(series), 3 * len(fill_verify_render.VERDICTS))
        key = (("mode", "write"), ("target", "/t/ran.bin"))
        # Two runs of one series: the FAIL speaks, with its own time and bytes.
        self.assertEqual(samples[("fill_verify_result", tuple(sorted(key + (("result", "FAIL"),))))], 1)
        self.assertEqual(samples[("fill_verify_bytes_written", key)], MIB // 2)
        self.assertEqual(samples[("fill_verify_last_run_timestamp_seconds", key)], 1797408000.5)
        stamps = {dict(labels)["target"] for name, labels in samples
                  if name == "fill_verify_last_run_timestamp_seconds"}
        self.assertEqual(stamps, {"/t/ran.bin"})


def simulated(phases, interval=0.1, phase_shift=0.037):
    """A sampling of a run the way the sampler sees it: phases is a list of
    (phase, [(seconds, offset the transfer ending then reached), ...],
    seconds the phase lasts); a sample every interval (from phase_shift)
    records the offset of the last transfer that had ended."""
    samples, start = [], 0.0
    for phase, transfers, length in phases:
        moment = start + phase_shift
        while moment < start + length:
            done = [offset for at, offset in transfers if start + at <= moment]
            samples.append((round(moment, 4), done[-1] if done else 0, phase))
            moment += interval
        start += length
    return {"samples": samples, "final_io": None, "ended": start, "started": 0.0,
            "clock": lambda: start, "base": None}


def steady(mib_s, total_mib, chunk_mib=4, start=0.02):
    """Transfers of chunk_mib at mib_s after start: [(seconds, offset)]."""
    return [(start + (k + 1) * chunk_mib / mib_s, (k + 1) * chunk_mib * MIB)
            for k in range(total_mib // chunk_mib)]


def phase_of(transfers):
    return transfers[-1][0] + 0.01


class Speeds(unittest.TestCase):
    def test_the_slowest_window_of_a_steady_drive_is_its_speed(self):
        # 4 MiB/s, 4 MiB at a time: the offset moves once a second. The
        # slowest window is the drive's speed, not a window that began just
        # after a move and ended just before one.
        for shift in (0.001, 0.037, 0.05, 0.093):
            writes = steady(4, 64)
            sampling = simulated([("writing", writes, phase_of(writes)), ("syncing", [], 0.3),
                                  ("reading back", steady(4, 64), phase_of(writes))], phase_shift=shift)
            figures = fill_verify_sampling.summary(sampling, "PASS")
            with self.subTest(shift=shift):
                for key in ("slowest_write", "slowest_read"):
                    self.assertAlmostEqual(figures[key]["mib_s"], 4.0, delta=0.2)
                self.assertAlmostEqual(figures["write_mib_s"], 4.0, delta=0.2)

    def test_the_plot_of_a_short_run_peaks_at_its_speed(self):
        # 16 MiB at 6.4 MiB/s: four transfers.
        for shift in (0.001, 0.037, 0.093):
            writes = steady(6.4, 16)
            sampling = simulated([("writing", writes, phase_of(writes)), ("syncing", [], 0.3),
                                  ("reading back", steady(6.4, 16), phase_of(writes))], phase_shift=shift)
            figures = fill_verify_sampling.summary(sampling, "PASS")
            with self.subTest(shift=shift):
                for phase in ("writing", "reading back"):
                    speeds = [speed for _, speed in fill_verify_render.phase_speeds(figures["samples"], phase)]
                    self.assertTrue(speeds)
                    self.assertAlmostEqual(max(speeds), 6.4, delta=0.5)
                    self.assertAlmostEqual(min(speeds), 6.4, delta=0.5)
                self.assertAlmostEqual(figures["write_mib_s"], 6.4, delta=0.5)

    def test_a_phase_is_no_slower_than_its_slowest_window(self):
        # The file opened 1.5 s before the first write began (a slow open on
        # a loaded machine): the phase's speed is the drive's, as its
        # windows say, not the bytes over the time since the open.
        writes = steady(12.5, 12, start=1.5)
        reads = steady(60, 12)
        sampling = simulated([("writing", writes, phase_of(writes)), ("syncing", [], 0.3),
                              ("reading back", reads, phase_of(reads))])
        figures = fill_verify_sampling.summary(sampling, "PASS")
        for speed, slowest in (("write_mib_s", "slowest_write"), ("read_mib_s", "slowest_read")):
            with self.subTest(speed):
                self.assertGreaterEqual(figures[speed] * 1.02, figures[slowest]["mib_s"])
        self.assertGreater(figures["write_mib_s"], 8.0)

    def drops(self, writes, length=None):
        sampling = simulated([("writing", writes, length or phase_of(writes))])
        figures = fill_verify_sampling.summary(sampling, "PASS")
        return fill_verify_render.outliers([dict(figures, result="PASS", bytes_written=None)])

    def test_a_drop_is_flagged_only_on_enough_samples(self):
        # 24 MiB/s for 10 s, then 4 MiB/s for 10 s: a 6x drop.
        fall = steady(24, 240) + [(10.02 + at, 240 * MIB + offset) for at, offset in steady(4, 40, start=0)]
        # A healthy 3-second run: 100 MiB into a cache in 0.2 s, then
        # 105 MiB/s.
        burst = [(0.02 + k * 0.008, (k + 1) * 4 * MIB) for k in range(25)] + \
            [(0.22 + at, 100 * MIB + offset) for at, offset in steady(105, 296, start=0)]
        # Even, 64 MiB/s.
        even = steady(64, 640)
        flagged = {name: self.drops(writes) for name, writes in
                   (("fall", fall), ("burst", burst), ("even", even))}
        self.assertEqual(len(flagged["fall"].get(0, [])), 1, flagged)
        self.assertRegex(flagged["fall"][0][0], r"^write speed drops from 2[3-5]\.\d to [34]\.\d MiB/s from 2[2-4]\d MiB on$")
        self.assertEqual((flagged["burst"], flagged["even"]), ({}, {}))


class Items(html.parser.HTMLParser):
    """The <li> of a list by its id: (data-result, text, data-offset)."""
    def __init__(self, list_id):
        super().__init__()
        self.list_id, self.inside, self.items = list_id, False, []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id") == self.list_id:
            self.inside = True
        elif self.inside and tag == "li":
            self.items.append([attrs.get("data-result"), "", None])
        elif self.inside and tag == "span" and "data-offset" in attrs:
            self.items[-1][2] = int(attrs["data-offset"])

    def handle_endtag(self, tag):
        if tag in ("ol", "ul"):
            self.inside = False

    def handle_data(self, data):
        if self.inside and self.items:
            self.items[-1][1] += data


class FleetView(unittest.TestCase):
    def test_fail_and_error_come_first_with_their_reasons(self):
        changed = "Original 0x4 ReadBack 0xfb index 5\nRead back failed to match\nRESULT:FAIL\n"
        rows = [row("n1", "/ok", "PASS", bytes_written=MIB, write_mib_s=500.0),
                row("n2", "/slow", "PASS", bytes_written=MIB, write_mib_s=5.0),
                row("n2", "/ok2", "PASS", bytes_written=MIB, write_mib_s=480.0),
                row("n3", "/refused", "ERROR", "refused: /refused is a directory"),
                row("n4", "/fault", "FAIL", output=changed, bytes_verified=8 * MIB,
                    bytes_written=12 * MIB, counts_exact=True),
                row("n5", "/wrap", "FAIL", mode="check",
                    check={"classes": {"ok": 6 * MIB, "overwritten": 10 * MIB}, "capacity": 6 * MIB,
                           "ranges": [{"class": "ok", "offset": 0, "length": 6 * MIB},
                                      {"class": "overwritten", "offset": 6 * MIB, "length": 10 * MIB}]})]
        parser = Items("problems")
        parser.feed(fill_verify_render.page(rows, "now"))
        self.assertEqual([(r, o) for r, _, o in parser.items],
                         [("FAIL", 8 * MIB + 5), ("FAIL", 6 * MIB), ("ERROR", None)])
        self.assertIn("Read back failed to match", parser.items[0][1])
        self.assertIn("capacity %d" % (6 * MIB), parser.items[1][1])
        self.assertIn("refused: /refused is a directory", parser.items[2][1])
        slow = Items("outliers")
        slow.feed(fill_verify_render.page(rows, "now"))
        self.assertEqual([(r, t.split(":")[0]) for r, t, _ in slow.items], [("PASS", "SLOW n2 /slow")])

    def test_a_host_name_turns_only_its_own_text(self):
        text = fill_verify_render.page([row("a\u202eb", "/p/x.bin", "ERROR", "why")], "now")
        self.assertIn("<bdi class=\"host\">a\u202eb</bdi> <bdi class=\"path\">/p/x.bin</bdi>", text)


if __name__ == "__main__":
    unittest.main()
