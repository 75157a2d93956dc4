"""What the fleet report makes of the drives' SMART: rows of a healthy drive,
one whose pending count rose during the run, one whose UDMA CRC count warns
and one without SMART (their verdicts from the real rules over real drives'
outputs) through the report's writers: the page's drives section (parsed),
the textfile's SMART series (parsed), junit.xml (parsed) and the smartctl
outputs kept beside results.json."""
import csv
import dataclasses
import json
import pathlib
import re
import sys
import tempfile
import unittest
import warnings
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[2]
COLLECTIONS = ROOT / "ansible/collections"
COLLECTION = COLLECTIONS / "ansible_collections/fill_verify/fill_verify"
SAMPLES = pathlib.Path(__file__).resolve().parent / "smart_samples"
sys.path.insert(0, str(COLLECTION / "plugins/module_utils"))
sys.path.insert(0, str(COLLECTION / "roles/fill_verify/files"))
sys.path.insert(0, str(ROOT / "tests/helpers"))
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder  # noqa: E402

# The report action as Ansible loads it: the collection from this tree.
_AnsibleCollectionFinder(paths=[str(COLLECTIONS)])._install()  # pylint: disable=protected-access
warnings.filterwarnings("ignore", "AnsibleCollectionFinder has already been configured")
import fill_verify_render as render  # noqa: E402
import fill_verify_row as row_module  # noqa: E402
import fill_verify_smart as smart  # noqa: E402
from ansible_collections.fill_verify.fill_verify.plugins.action import fill_verify_report as report  # noqa: E402
from dom_tree import read_tree  # noqa: E402

PASS = "Application will write 4 MB to disk\nRESULT:PASS\n"


def answer(name, **raw):
    """A sample's output, with ATA attribute raw values changed (id=value)."""
    document = json.loads((SAMPLES / name).read_text(encoding="utf-8"))
    for entry in document.get("ata_smart_attributes", {}).get("table", []):
        if "a%d" % entry["id"] in raw:
            value = raw["a%d" % entry["id"]]
            entry["raw"] = {"value": value, "string": str(value)}
    return json.dumps(document).encode()


def row(host, path, device, before, after, status=1):
    """A row the tool passed, with the SMART fields as the runner adds them."""
    one, two = smart.summarize(before, status), smart.summarize(after, status)
    one, two = dataclasses.replace(one, device=device), dataclasses.replace(two, device=device)
    verdict = smart.judge(one, two)
    fields = smart.row_fields(one, two, verdict)
    fields.update(smart_device=device, smart_note=device, smart_before=dataclasses.asdict(one),
                  smart_after=dataclasses.asdict(two),
                  smart_changes=[dataclasses.asdict(change) for change in verdict.changes],
                  smart_output={"before": before.decode(), "after": after.decode()})
    made = dict(row_module.new_row(path, 4), host=host, result="PASS", exit_status=0, output=PASS,
                seconds=1.5, finished="2026-12-16T08:00:00.000Z")
    row_module.smart_verdict(made, fields)
    return made


def rows():
    loop = (SAMPLES / "debian-7.3-loop.json").read_bytes()
    return [
        row("ok", "/dev/loop1", "/dev/loop1", answer("smart-ata.json"), answer("smart-ata.json")),
        row("none", "/dev/loop3", "/dev/loop3", loop, loop),
        row("crc", "/dev/loop4", "/dev/loop4", answer("smart-ata-failed-scrutiny.json"),
            answer("smart-ata-failed-scrutiny.json")),
        row("bad", "/dev/loop2", "/dev/loop2", answer("smart-ata.json"), answer("smart-ata.json", a197=8)),
    ]


class SmartReport(unittest.TestCase):
    def test_the_rows(self):
        found = [(r["host"], r["result"], r["smart"], r["reason"]) for r in rows()]
        self.assertEqual(found, [
            ("ok", "PASS", "ok", ""),
            ("none", "PASS", "none", ""),
            ("crc", "WARN", "warn", "SMART: WARN: ATA 199 UDMA_CRC_Error_Count was 108 before the run "
                                    "(cable or bridge history)"),
            ("bad", "FAIL", "fail", "SMART: FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run")])

    def test_the_page(self):
        """The drives section: the failing drive first, then the one that
        warns, the sound one, the one without SMART; the changed attribute
        before -> after."""
        with tempfile.TemporaryDirectory() as folder:
            page = pathlib.Path(folder, "report.html")
            page.write_text(render.page(rows(), "now"), encoding="utf-8")
            tree = read_tree(page)
        drives = [e for e in tree.elements if e[0] == "section" and e[1].get("class") == "drive"]
        self.assertEqual([(d[1]["data-host"], d[1]["data-smart"]) for d in drives],
                         [("bad", "fail"), ("crc", "warn"), ("ok", "ok"), ("none", "none")])
        changes = [(e[1]["data-key"], e[2]) for e in tree.elements if e[0] == "tr" and e[1].get("class") == "change"]
        self.assertEqual(changes, [("pending_sectors", "ATA 197 Current_Pending_Sector08")])
        self.assertIn("FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run", drives[0][2])
        self.assertIn("no SMART: /dev/loop0: Unable to detect device type", drives[3][2])
        counts = {e[1]["id"]: e[1]["data-count"] for e in tree.elements if e[1].get("id", "").startswith("count-")}
        self.assertEqual(counts, {"count-PASS": "2", "count-FAIL": "1", "count-ERROR": "0", "count-WARN": "1"})

    def test_the_textfile(self):
        """One series per attribute the rules read, labelled by device,
        serial and target; the verdict of each drive; each family once."""
        text = render.prometheus_text(rows())
        samples, types = {}, {}
        for line in text.splitlines():
            match = re.fullmatch(r"# TYPE (\S+) (gauge|counter)", line)
            if match:
                self.assertNotIn(match[1], types)
                types[match[1]] = match[2]
                continue
            if line.startswith("# HELP "):
                continue
            match = re.fullmatch(r'([a-z_]+)\{((?:[a-z_]+="[^"]*",?)*)\} (\S+)', line)
            self.assertTrue(match, line)
            labels = tuple(sorted(re.findall(r'([a-z_]+)="([^"]*)"', match[2])))
            samples[(match[1], labels)] = float(match[3])
        bad = (("device", "/dev/loop2"), ("serial", "9RK1XXXX"), ("target", "/dev/loop2"))
        self.assertEqual(samples[("fill_verify_smart_pending_sectors", bad)], 8)
        self.assertEqual(samples[("fill_verify_smart_reallocated_sectors", bad)], 0)
        self.assertEqual(samples[("fill_verify_smart_power_on_seconds_total", bad)], 1730 * 3600)
        self.assertEqual(types["fill_verify_smart_udma_crc_errors_total"], "counter")
        for target, device, serial, verdict in (("/dev/loop2", "/dev/loop2", "9RK1XXXX", "fail"),
                                                ("/dev/loop3", "/dev/loop3", "", "none"),
                                                ("/dev/loop1", "/dev/loop1", "9RK1XXXX", "ok")):
            for result in smart.RESULTS:
                key = ("fill_verify_smart_result", tuple(sorted(
                    (("device", device), ("serial", serial), ("target", target), ("result", result)))))
                self.assertEqual(samples[key], float(result == verdict), (target, result))
        self.assertFalse([key for key in samples if key[0].startswith("fill_verify_smart_")
                          and key[0] != "fill_verify_smart_result" and ("target", "/dev/loop3") in key[1]])
        self.assertEqual(samples[("fill_verify_result", (("mode", "write"), ("result", "WARN"),
                                                          ("target", "/dev/loop4")))], 1)

    def test_junit_csv_and_the_outputs(self):
        """WARN is a failure of type warn, counted among the failures; a FAIL
        the drive made is a failure of type smart with its reason; the CSV's
        SMART columns; both outputs kept per target."""
        with tempfile.TemporaryDirectory() as folder:
            made = rows()
            report.write_junit(folder + "/junit.xml", made)
            report.write_csv(folder + "/summary.csv", made)
            report.write_results(folder + "/results.json", made)
            root = ET.parse(folder + "/junit.xml").getroot()
            self.assertEqual((root.get("tests"), root.get("failures"), root.get("errors")), ("4", "2", "0"))
            found = {}
            for suite in root.findall("testsuite"):
                case = suite.find("testcase")
                failure = case.find("failure")
                found[suite.get("name")] = None if failure is None else (failure.get("type"), failure.get("message"))
            self.assertEqual(found, {
                "ok": None, "none": None,
                "crc": ("warn", "SMART: WARN: ATA 199 UDMA_CRC_Error_Count was 108 before the run "
                                "(cable or bridge history)"),
                "bad": ("smart", "SMART: FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run")})
            with open(folder + "/summary.csv", newline="", encoding="utf-8") as source:
                table = {r["host"]: r for r in csv.DictReader(source)}
            self.assertEqual([table["bad"][key] for key in ("result", "exit_status", "smart", "model", "serial",
                                                            "power_on_hours")],
                             ["FAIL", "0", "fail", "WDC WD140EDFZ-11A0VA0", "9RK1XXXX", "1730"])
            self.assertEqual((table["none"]["smart"], table["none"]["smart_reason"]),
                             ("none", "no SMART: /dev/loop0: Unable to detect device type"))
            after = json.loads(pathlib.Path(folder, "smart", "bad.1.after.json").read_text(encoding="utf-8"))
            before = json.loads(pathlib.Path(folder, "smart", "bad.1.before.json").read_text(encoding="utf-8"))
            pending = [[e["raw"]["value"] for e in d["ata_smart_attributes"]["table"] if e["id"] == 197]
                       for d in (before, after)]
            self.assertEqual(pending, [[0], [8]])


if __name__ == "__main__":
    unittest.main()
