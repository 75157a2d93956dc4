"""The SMART rules of fill_verify_smart over real drives' smartctl outputs
(smart_samples/, see its README): what a summary reads, the verdicts on
before/after pairs made by changing one value in a copy of a real output,
the Prometheus series, the device found under a stacked device in a sysfs
tree, and smartctl run as a program."""

import dataclasses
import json
import os
import re
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "smart_samples")
sys.path.insert(0, os.path.join(HERE, "..", "..", "ansible", "collections", "ansible_collections", "fill_verify", "fill_verify", "plugins", "module_utils"))
import fill_verify_smart as smart  # noqa: E402


def sample(name):
    """A sample's JSON as a fresh object (the file is never changed)."""
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as source:
        return json.load(source)


def changed(name, *edits):
    """The sample with edits made: (ATA id, raw value) or (dotted path, value)."""
    document = sample(name)
    for key, value in edits:
        if isinstance(key, int):
            entry = next(item for item in document["ata_smart_attributes"]["table"]
                         if item["id"] == key)
            entry["raw"] = {"value": value, "string": str(value)}
        else:
            *path, last = key.split(".")
            place = document
            for step in path:
                place = place[step]
            assert last in place, key  # a changed value, never a new one
            place[last] = value
    return document


def summary_of(document):
    return smart.summarize(json.dumps(document))


LOOP = sample("debian-7.3-loop.json")

# name, summary fields (attributes in full; temperature, max, limit)
SUMMARIES = (
    ("smart-ata.json", dict(
        protocol="ATA", device="/dev/sdb", model="WDC WD140EDFZ-11A0VA0", serial="9RK1XXXX",
        power_on_hours=1730, passed=True, exit_status=0,
        attributes={"reallocated_sectors": 0, "pending_sectors": 0,
                    "offline_uncorrectable": 0, "udma_crc_errors": 0},
        temperature=32, temperature_max=None, temperature_limit=None)),
    ("smart-ata-full.json", dict(
        protocol="ATA", model="Samsung SSD 860 EVO 500GB", serial="S3YZNB0KB00864E",
        power_on_hours=14551, passed=True,
        attributes={"reallocated_sectors": 0, "reported_uncorrectable": 0,
                    "udma_crc_errors": 0},
        temperature=36, temperature_max=57, temperature_limit=70)),
    ("smart-ata-failed-scrutiny.json", dict(
        protocol="ATA", model="Samsung SSD 840 Series", serial="S14LNEACC02756X",
        power_on_hours=19497, passed=True,
        attributes={"reallocated_sectors": 0, "reported_uncorrectable": 0,
                    "udma_crc_errors": 108},
        temperature=33, temperature_max=44, temperature_limit=70)),
    ("smart-fail2.json", dict(
        protocol="ATA", device="/dev/sdc", model="Hitachi HDS721050DLE630",
        serial="MSK423Y20S3HBC", power_on_hours=65592, passed=False, exit_status=216,
        attributes={"reallocated_sectors": 1975, "pending_sectors": 8,
                    "offline_uncorrectable": 0, "udma_crc_errors": 0},
        temperature=25)),
    ("smart-sat.json", dict(
        protocol="ATA", model="", serial="", power_on_hours=None, passed=None,
        attributes={"reallocated_sectors": 0, "reported_uncorrectable": 0,
                    "command_timeouts": 0, "pending_sectors": 0, "offline_uncorrectable": 0,
                    "udma_crc_errors": 0},
        temperature=29)),
    ("smart-nvme.json", dict(
        protocol="NVMe", model="INTEL SSDPEKNW010T8", serial="BTNH93710FS91P0B",
        power_on_hours=2401, passed=True,
        attributes={"media_errors": 0, "critical_warning": 0, "available_spare": 100,
                    "available_spare_threshold": 10, "percentage_used": 0,
                    "warning_temperature_minutes": 0},
        temperature=36)),
    ("smart-nvme-failed.json", dict(
        protocol="NVMe", device="/dev/nvme0", model="Samsung SSD 970 EVO 500GB",
        serial="S466NX0M776250H", power_on_hours=12798, passed=True,
        attributes={"media_errors": 7, "critical_warning": 0, "available_spare": 99,
                    "available_spare_threshold": 10, "percentage_used": 3,
                    "warning_temperature_minutes": 0},
        temperature=35)),
    ("smart-scsi.json", dict(
        protocol="SCSI", model="SEAGATE ST4000NM0043", serial="Z1Z5DWJK0000XXXXXXXX",
        power_on_hours=43549, passed=True, exit_status=None,
        attributes={"grown_defects": 56, "uncorrected_read_errors": 0,
                    "uncorrected_write_errors": 0},
        temperature=34, temperature_limit=68)),
    ("debian-7.3-loop.json", dict(
        no_smart="/dev/loop0: Unable to detect device type", protocol="", model="",
        exit_status=1, attributes={})),
    ("debian-7.3-virtio.json", dict(
        no_smart="/dev/vda: Unable to detect device type", exit_status=1, attributes={})),
)

PASSED_FAILED = "FAIL: SMART overall-health self-assessment FAILED after the run"
# name, before, after, result, reasons, changes as (key, before, after)
VERDICTS = (
    ("healthy ATA HDD", sample("smart-ata.json"), sample("smart-ata.json"), "ok", [], []),
    ("healthy ATA SSD", sample("smart-ata-full.json"), sample("smart-ata-full.json"), "ok",
     [], []),
    ("healthy NVMe", sample("smart-nvme.json"), sample("smart-nvme.json"), "ok", [], []),
    ("ATA behind a USB bridge", sample("smart-sat.json"), sample("smart-sat.json"), "ok",
     [], []),
    ("Hitachi, overall FAILED, nothing new", sample("smart-fail2.json"),
     sample("smart-fail2.json"), "fail",
     [PASSED_FAILED, "WARN: ATA 5 Reallocated_Sector_Ct was 1975 before the run",
      "WARN: ATA 197 Current_Pending_Sector was 8 before the run"], []),
    ("Hitachi, pending rose from 0 to 8", changed("smart-fail2.json", (197, 0)),
     sample("smart-fail2.json"), "fail",
     ["FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run", PASSED_FAILED,
      "WARN: ATA 5 Reallocated_Sector_Ct was 1975 before the run"],
     [("pending_sectors", 0, 8)]),
    ("Hitachi, reallocated rose by one", changed("smart-fail2.json", (5, 1974)),
     sample("smart-fail2.json"), "fail",
     ["FAIL: ATA 5 Reallocated_Sector_Ct rose from 1974 to 1975 during the run",
      PASSED_FAILED, "WARN: ATA 5 Reallocated_Sector_Ct was 1974 before the run",
      "WARN: ATA 197 Current_Pending_Sector was 8 before the run"],
     [("reallocated_sectors", 1974, 1975)]),
    ("Hitachi, pending fell to 0", sample("smart-fail2.json"),
     changed("smart-fail2.json", (197, 0)), "fail",
     [PASSED_FAILED, "WARN: ATA 5 Reallocated_Sector_Ct was 1975 before the run",
      "WARN: ATA 197 Current_Pending_Sector was 8 before the run"],
     [("pending_sectors", 8, 0)]),
    ("NVMe with 7 media errors, none new", sample("smart-nvme-failed.json"),
     sample("smart-nvme-failed.json"), "warn",
     ["WARN: NVMe media_errors was 7 before the run"], []),
    ("NVMe media errors rose", sample("smart-nvme-failed.json"),
     changed("smart-nvme-failed.json", ("nvme_smart_health_information_log.media_errors", 8)),
     "fail", ["FAIL: NVMe media_errors rose from 7 to 8 during the run",
              "WARN: NVMe media_errors was 7 before the run"],
     [("media_errors", 7, 8)]),
    ("Samsung, 108 old CRC errors", sample("smart-ata-failed-scrutiny.json"),
     sample("smart-ata-failed-scrutiny.json"), "warn",
     ["WARN: ATA 199 UDMA_CRC_Error_Count was 108 before the run (cable or bridge history)"],
     []),
    ("Samsung, CRC errors rose to 108", changed("smart-ata-failed-scrutiny.json", (199, 100)),
     sample("smart-ata-failed-scrutiny.json"), "warn",
     ["WARN: ATA 199 UDMA_CRC_Error_Count rose from 100 to 108 during the run",
      "WARN: ATA 199 UDMA_CRC_Error_Count was 100 before the run (cable or bridge history)"],
     [("udma_crc_errors", 100, 108)]),
    ("Samsung, CRC errors cleared to 0", changed("smart-ata-failed-scrutiny.json", (199, 0)),
     changed("smart-ata-failed-scrutiny.json", (199, 0)), "ok", [], []),
    ("SCSI, 56 grown defects from before", sample("smart-scsi.json"), sample("smart-scsi.json"),
     "warn", ["WARN: SCSI grown defect list was 56 before the run"], []),
    ("SCSI, no grown defects", changed("smart-scsi.json", ("scsi_grown_defect_list", 0)),
     changed("smart-scsi.json", ("scsi_grown_defect_list", 0)), "ok", [], []),
    ("SCSI grown defects rose", sample("smart-scsi.json"),
     changed("smart-scsi.json", ("scsi_grown_defect_list", 57)), "fail",
     ["FAIL: SCSI grown defect list rose from 56 to 57 during the run",
      "WARN: SCSI grown defect list was 56 before the run"], [("grown_defects", 56, 57)]),
    ("SCSI uncorrected read errors rose",
     changed("smart-scsi.json", ("scsi_grown_defect_list", 0)),
     changed("smart-scsi.json", ("scsi_grown_defect_list", 0),
             ("scsi_error_counter_log.read.total_uncorrected_errors", 1)), "fail",
     ["FAIL: SCSI uncorrected read errors rose from 0 to 1 during the run"],
     [("uncorrected_read_errors", 0, 1)]),
    ("SCSI uncorrected write errors rose",
     changed("smart-scsi.json", ("scsi_grown_defect_list", 0)),
     changed("smart-scsi.json", ("scsi_grown_defect_list", 0),
             ("scsi_error_counter_log.write.total_uncorrected_errors", 2)), "fail",
     ["FAIL: SCSI uncorrected write errors rose from 0 to 2 during the run"],
     [("uncorrected_write_errors", 0, 2)]),
    ("ATA 187 rose", sample("smart-ata-full.json"), changed("smart-ata-full.json", (187, 1)),
     "fail", ["FAIL: ATA 187 Reported_Uncorrect rose from 0 to 1 during the run"],
     [("reported_uncorrectable", 0, 1)]),
    ("ATA 187 from before", changed("smart-ata-full.json", (187, 3)),
     changed("smart-ata-full.json", (187, 3)), "warn",
     ["WARN: ATA 187 Reported_Uncorrect was 3 before the run"], []),
    ("ATA 198 rose", sample("smart-ata.json"), changed("smart-ata.json", (198, 3)), "fail",
     ["FAIL: ATA 198 Offline_Uncorrectable rose from 0 to 3 during the run"],
     [("offline_uncorrectable", 0, 3)]),
    ("ATA 5 rose", sample("smart-ata.json"), changed("smart-ata.json", (5, 1)), "fail",
     ["FAIL: ATA 5 Reallocated_Sector_Ct rose from 0 to 1 during the run"],
     [("reallocated_sectors", 0, 1)]),
    ("ATA 197 rose on a healthy drive", sample("smart-ata.json"),
     changed("smart-ata.json", (197, 8)), "fail",
     ["FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run"],
     [("pending_sectors", 0, 8)]),
    ("ATA 188 rose behind a USB bridge", sample("smart-sat.json"),
     changed("smart-sat.json", (188, 1)), "warn",
     ["WARN: ATA 188 Command_Timeout rose from 0 to 1 during the run"],
     [("command_timeouts", 0, 1)]),
    ("overall FAILED after the run", sample("smart-ata-full.json"),
     changed("smart-ata-full.json", ("smart_status.passed", False)), "fail",
     [PASSED_FAILED], []),
    ("overall FAILED before the run only", changed("smart-ata-full.json",
                                                   ("smart_status.passed", False)),
     sample("smart-ata-full.json"), "ok", [], []),
    ("NVMe critical warning", sample("smart-nvme.json"),
     changed("smart-nvme.json", ("nvme_smart_health_information_log.critical_warning", 4)),
     "fail", ["FAIL: NVMe critical_warning 0x04 after the run"],
     [("critical_warning", 0, 4)]),
    ("NVMe spare at its threshold", sample("smart-nvme.json"),
     changed("smart-nvme.json", ("nvme_smart_health_information_log.available_spare", 10)),
     "fail", ["FAIL: NVMe available_spare 10% at or below its threshold 10% after the run"],
     [("available_spare", 100, 10)]),
    ("NVMe spare above its threshold", sample("smart-nvme.json"),
     changed("smart-nvme.json", ("nvme_smart_health_information_log.available_spare", 11)),
     "ok", [], [("available_spare", 100, 11)]),
    ("NVMe 90% used", sample("smart-nvme.json"),
     changed("smart-nvme.json", ("nvme_smart_health_information_log.percentage_used", 90)),
     "warn", ["WARN: NVMe percentage_used 90% (of the rated endurance) after the run"],
     [("percentage_used", 0, 90)]),
    ("NVMe 89% used", sample("smart-nvme.json"),
     changed("smart-nvme.json", ("nvme_smart_health_information_log.percentage_used", 89)),
     "ok", [], [("percentage_used", 0, 89)]),
    ("NVMe above its warning temperature", sample("smart-nvme.json"),
     changed("smart-nvme.json", ("nvme_smart_health_information_log.warning_temp_time", 3)),
     "warn", ["WARN: NVMe warning_temp_time (minutes above the drive's warning temperature) "
              "rose from 0 to 3 during the run"],
     [("warning_temperature_minutes", 0, 3)]),
    ("ATA hottest since power-on rose above the limit", sample("smart-ata-full.json"),
     changed("smart-ata-full.json", ("temperature.power_cycle_max", 71)), "warn",
     ["WARN: temperature 71 Celsius during the run, above the drive's limit of 70 Celsius"],
     []),
    ("ATA hottest since power-on rose to the limit", sample("smart-ata-full.json"),
     changed("smart-ata-full.json", ("temperature.power_cycle_max", 70)), "ok", [], []),
    ("ATA above the limit before the run only", changed("smart-ata-full.json",
                                                        ("temperature.power_cycle_max", 75)),
     changed("smart-ata-full.json", ("temperature.power_cycle_max", 75)), "ok", [], []),
    ("SCSI above its trip temperature", changed("smart-scsi.json", ("scsi_grown_defect_list", 0)),
     changed("smart-scsi.json", ("scsi_grown_defect_list", 0), ("temperature.current", 69)),
     "warn", ["WARN: temperature 69 Celsius during the run, above the drive's limit of "
              "68 Celsius"], []),
    ("attributes gone after the run", sample("smart-ata.json"),
     changed("smart-ata.json", ("ata_smart_attributes.table", [])),
     "warn", ["WARN: ATA 5 Reallocated_Sector_Ct no longer reported after the run",
              "WARN: ATA 197 Current_Pending_Sector no longer reported after the run",
              "WARN: ATA 198 Offline_Uncorrectable no longer reported after the run"],
     [("reallocated_sectors", 0, None), ("pending_sectors", 0, None),
      ("offline_uncorrectable", 0, None), ("udma_crc_errors", 0, None)]),
    ("overall assessment gone after the run", sample("smart-ata.json"),
     changed("smart-ata.json", ("smart_status", {})), "warn",
     ["WARN: SMART overall-health self-assessment no longer reported after the run"], []),
    ("no SMART on a loop device", LOOP, LOOP, "none",
     ["no SMART: /dev/loop0: Unable to detect device type"], []),
    ("SMART before the run only", sample("smart-ata.json"), LOOP, "warn",
     ["WARN: no SMART after the run: /dev/loop0: Unable to detect device type"], []),
    ("SMART after the run only, overall FAILED", LOOP, sample("smart-fail2.json"), "fail",
     [PASSED_FAILED, "WARN: no SMART before the run: /dev/loop0: Unable to detect device type"],
     []),
    ("another drive after the run", sample("smart-ata.json"),
     changed("smart-ata.json", ("serial_number", "9RK1YYYY"), ("temperature.current", 99)),
     "warn", ["WARN: another drive after the run (serial '9RK1XXXX' before, '9RK1YYYY' "
              "after)"], []),
)


class SummaryTest(unittest.TestCase):
    def test_samples(self):
        for name, fields in SUMMARIES:
            with self.subTest(name):
                with open(os.path.join(SAMPLES, name), "rb") as source:
                    summary = smart.summarize(source.read())
                for key, value in fields.items():
                    self.assertEqual(getattr(summary, key), value, key)
                self.assertEqual(summary.no_smart, fields.get("no_smart", ""))

    def test_hostile_outputs(self):
        # output, exit status, no_smart expected (None: has SMART), attributes
        cases = (
            (b"", 1, "smartctl printed no JSON object (exit status 1)", {}),
            (b"=======> UNRECOGNIZED OPTION: json\n\nUse smartctl -h\n", 1,
             "smartctl printed no JSON object (exit status 1): "
             "=======> UNRECOGNIZED OPTION: json", {}),
            (b"[1, 2]", None, "smartctl printed no JSON object: [1, 2]", {}),
            (b"null", 0, "smartctl printed no JSON object (exit status 0): null", {}),
            (b'{"smartctl": {"exit_status": 2, "messages": [{"string": "a", "severity": '
             b'"information"}, {"string": "Smartctl open device: /dev/sdz failed: No such '
             b'device", "severity": "error"}]}}', None,
             "Smartctl open device: /dev/sdz failed: No such device", {}),
            (b'{"device": {"protocol": "SCSI"}, "smart_support": {"available": false}}', 4,
             "SMART support is: Unavailable", {}),
            (b'{"smart_support": {"available": true, "enabled": false}}', 0,
             "SMART support is: Disabled", {}),
            (b'{"smartctl": {"exit_status": 0}}', None,
             "smartctl reported no SMART data (exit status 0)", {}),
            # numbers of the wrong type are not read
            (json.dumps({"ata_smart_attributes": {"table": [
                {"id": 5, "raw": {"value": "7", "string": "7"}},
                {"id": 197, "raw": {"value": -1, "string": "-1"}},
                {"id": 198, "raw": {"value": True, "string": "true"}},
                {"id": "199", "raw": {"value": 3, "string": "3"}},
                {"id": 187, "raw": {"value": 2 ** 70, "string": str(2 ** 70)}},
                {"id": 188, "raw": {"value": 1.5, "string": "1.5"}},
                "not an object"]}}).encode(), None, None, {"reported_uncorrectable": 2 ** 70}),
            # a packed raw value: the count is the first number of the string
            (json.dumps({"ata_smart_attributes": {"table": [
                {"id": 5, "raw": {"value": 53416508262403, "string": "3 (12437 0)"}},
                {"id": 5, "raw": {"value": 9, "string": "9"}}]}}).encode(), None, None,
             {"reallocated_sectors": 3}),
        )
        for output, status, no_smart, attributes in cases:
            with self.subTest(output[:60]):
                summary = smart.summarize(output, status)
                self.assertEqual(summary.no_smart, no_smart or "")
                self.assertEqual(summary.attributes, attributes)

    def test_odd_bytes_and_long_messages(self):
        document = sample("smart-ata.json")
        raw = json.dumps(document).replace("WDC WD140EDFZ-11A0VA0", "WDC \\u00e9\\ud800X")
        self.assertEqual(smart.summarize(raw.encode()).model, "WDC \u00e9\ud800X")
        summary = smart.summarize(b"\xff\xfe " + b"x" * 1000, 1)
        self.assertEqual(len(summary.no_smart), smart.MESSAGE_LIMIT)
        self.assertTrue(summary.no_smart.endswith("..."))
        self.assertTrue(summary.no_smart.startswith(
            "smartctl printed no JSON object (exit status 1): \udcff\udcfe xxx"))

    def test_disk_failing_bit_without_a_status(self):
        document = sample("smart-sat.json")
        self.assertIsNone(summary_of(document).passed)
        self.assertIs(smart.summarize(json.dumps(document), 8 | 64).passed, False)

    def test_through_json_and_back(self):
        for name, _ in SUMMARIES:
            with self.subTest(name):
                summary = summary_of(sample(name))
                trip = json.loads(json.dumps(dataclasses.asdict(summary)))
                self.assertEqual(smart.summary_from_dict(trip), summary)
        hostile = {"no_smart": 3, "model": ["x"], "passed": "false", "power_on_hours": -1,
                   "attributes": {"pending_sectors": "8", "media_errors": 2, "other": 1},
                   "temperature": 1.5, "unknown": 1}
        self.assertEqual(smart.summary_from_dict(hostile),
                         smart.Summary(attributes={"media_errors": 2}))
        self.assertEqual(smart.summary_from_dict("not a mapping"), smart.Summary())


class VerdictTest(unittest.TestCase):
    def test_rules(self):
        for name, before, after, result, reasons, changes in VERDICTS:
            with self.subTest(name):
                verdict = smart.judge(summary_of(before), summary_of(after))
                self.assertEqual(verdict.result, result)
                self.assertEqual(list(verdict.reasons), reasons)
                self.assertEqual([(change.key, change.before, change.after)
                                  for change in verdict.changes], changes)
                for change in verdict.changes:
                    self.assertEqual(change.title, smart.BY_KEY[change.key].title)

    def test_every_rule_has_a_case(self):
        # each attribute with a rule on its rise is seen rising in a case above
        risen = {change[0] for case in VERDICTS for change in case[5]
                 if None not in change[1:] and change[2] > change[1] and case[3] != "ok"}
        self.assertEqual(risen, {attribute.key for attribute in smart.ATTRIBUTES
                                 if attribute.on_rise} | {"critical_warning",
                                                          "percentage_used"})

    def test_row_fields(self):
        hitachi = summary_of(sample("smart-fail2.json"))
        loop = summary_of(LOOP)
        cases = (
            (hitachi, hitachi, {"smart": "fail", "smart_reason": "; ".join(VERDICTS[4][4]),
                                "model": "Hitachi HDS721050DLE630", "serial": "MSK423Y20S3HBC",
                                "power_on_hours": 65592}),
            (hitachi, loop, {"smart": "warn", "smart_reason": "WARN: no SMART after the run: "
                             "/dev/loop0: Unable to detect device type; " + "; ".join(
                                 VERDICTS[4][4][1:]),
                             "model": "Hitachi HDS721050DLE630", "serial": "MSK423Y20S3HBC",
                             "power_on_hours": 65592}),
            (loop, loop, {"smart": "none", "smart_reason": "no SMART: /dev/loop0: Unable to "
                          "detect device type", "model": "", "serial": "",
                          "power_on_hours": None}),
        )
        for before, after, fields in cases:
            with self.subTest(fields["smart"]):
                self.assertEqual(smart.row_fields(before, after, smart.judge(before, after)),
                                 fields)


# The text exposition format, read independently of the code under test.
SAMPLE_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)\{((?:[a-zA-Z_][a-zA-Z0-9_]*="'
                         r'(?:[^"\\\n]|\\[\\"n])*",?)*)\} (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"')


def parse_exposition(text):
    """{name: (type, help, [(labels, value)])}; fails on a family split up,
    a second HELP or TYPE, or a sample before its TYPE."""
    families = {}
    current = None
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP "):
            name, help_text = line[len("# HELP "):].split(" ", 1)
            assert name not in families, "second HELP for " + name
            families[name] = [None, help_text, []]
            current = name
        elif line.startswith("# TYPE "):
            name, kind = line[len("# TYPE "):].split(" ")
            assert name == current and families[name][0] is None, line
            families[name][0] = kind
        else:
            match = SAMPLE_LINE.match(line)
            assert match, "not a sample line: %r" % line
            assert match.group(1) == current and families[current][0], line
            labels = {key: re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)),
                                  value) for key, value in LABEL.findall(match.group(2))}
            families[current][2].append((labels, float(match.group(3))))
    assert text.endswith("\n")
    return families


class PrometheusTest(unittest.TestCase):
    def test_a_failing_drive_as_expected(self):
        hitachi = summary_of(sample("smart-fail2.json"))
        text = smart.prometheus_text([(hitachi, smart.judge(hitachi, hitachi),
                                       {"target": "/mnt/burn in"})])
        with open(os.path.join(HERE, "expected", "smart-fail2.prom"), encoding="utf-8") as f:
            self.assertEqual(text, f.read())
        self.assertEqual(smart.prometheus_lines(hitachi, smart.judge(hitachi, hitachi),
                                                {"target": "/mnt/burn in"}),
                         text.splitlines())

    def test_every_drive_parses_in_base_units(self):
        drives = [(summary_of(sample(name)), None, {"host": name}) for name, _ in SUMMARIES]
        families = parse_exposition(smart.prometheus_text(drives))
        for name, (kind, _, samples) in families.items():
            self.assertTrue(name.startswith("fill_verify_smart_"), name)
            self.assertEqual(kind, "counter" if name.endswith("_total") else "gauge", name)
            for labels, _ in samples:
                self.assertEqual(list(labels)[:2], ["device", "serial"])
        self.assertNotIn("fill_verify_smart_result", families)
        nvme = {labels["host"]: value for labels, value in
                families["fill_verify_smart_nvme_available_spare_ratio"][2]}
        self.assertEqual(nvme, {"smart-nvme.json": 1.0, "smart-nvme-failed.json": 0.99})
        power = {labels["host"]: value for labels, value in
                 families["fill_verify_smart_power_on_seconds_total"][2]}
        self.assertEqual(power["smart-scsi.json"], 43549 * 3600)
        self.assertEqual(len(families["fill_verify_smart_pending_sectors"][2]), 3)
        self.assertEqual(len(families["fill_verify_smart_scsi_grown_defects"][2]), 1)
        # a drive without SMART has its verdict and nothing else
        loop = summary_of(LOOP)
        only = parse_exposition(smart.prometheus_text([(loop, smart.judge(loop, loop), {})]))
        self.assertEqual(list(only), ["fill_verify_smart_result"])
        self.assertEqual([(labels["result"], value) for labels, value in
                          only["fill_verify_smart_result"][2]],
                         [("ok", 0), ("warn", 0), ("fail", 0), ("none", 1)])

    def test_label_values_escaped(self):
        odd = 'a"b\\c\nd $HOME ~ \u00e9'
        summary = dataclasses.replace(summary_of(sample("smart-nvme.json")), device=odd,
                                      serial="\udcff\ud800")
        families = parse_exposition(smart.prometheus_text([(summary, None, {"target": odd})]))
        labels, _ = families["fill_verify_smart_nvme_media_errors_total"][2][0]
        self.assertEqual(labels, {"device": odd, "serial": "\\xff\ufffd", "target": odd})
        for bad in ("device", "result", "1x", "a-b", "__x", ""):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    smart.prometheus_text([(summary, None, {bad: "x"})])


class DiskOfTest(unittest.TestCase):
    """Stacked devices through a sysfs tree laid out as the kernel lays it
    out (this machine's kernel has neither dm nor md); the real devices are
    in test_smart_device.py."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fill_verify_sysfs.")
        self.addCleanup(__import__("shutil").rmtree, self.root)
        os.makedirs(os.path.join(self.root, "dev", "block"))

    def device(self, path, number, name, partition=False, slaves=(), loop=False):
        folder = os.path.join(self.root, "devices", path)
        os.makedirs(folder)
        with open(os.path.join(folder, "uevent"), "w", encoding="ascii") as out:
            out.write("MAJOR=%s\nMINOR=%s\nDEVNAME=%s\n" % (*number.split(":"), name))
        if partition:
            open(os.path.join(folder, "partition"), "w", encoding="ascii").close()
        os.makedirs(os.path.join(folder, "slaves"))
        for slave in slaves:
            os.symlink(os.path.join(self.root, "devices", slave),
                       os.path.join(folder, "slaves", os.path.basename(slave)))
        if loop:
            os.makedirs(os.path.join(folder, "loop"))
        os.symlink(folder, os.path.join(self.root, "dev", "block", number))

    def test_stacks(self):
        self.device("pci0/block/sda", "8:0", "sda")
        self.device("pci0/block/sda/sda1", "8:1", "sda1", partition=True)
        self.device("pci0/block/sdb", "8:16", "sdb")
        self.device("pci0/block/sdc", "8:32", "sdc")
        self.device("pci0/block/sdc/sdc2", "8:34", "sdc2", partition=True)
        self.device("virtual/block/dm-0", "253:0", "dm-0", slaves=["pci0/block/sda/sda1"])
        self.device("virtual/block/dm-1", "253:1", "dm-1", slaves=["virtual/block/dm-0"])
        self.device("virtual/block/md0", "9:0", "md0",
                    slaves=["pci0/block/sdb", "pci0/block/sdc/sdc2"])
        self.device("virtual/block/md0/md0p1", "259:0", "md0p1", partition=True)
        self.device("virtual/block/loop3", "7:3", "loop3", loop=True)
        self.device("pci1/block/cciss!c0d0", "104:0", "cciss/c0d0")
        cases = (
            ("8:0", "/dev/sda", "/dev/sda"),
            ("8:1", "/dev/sda", "/dev/sda1, a partition of /dev/sda"),
            ("253:0", "/dev/sda", "/dev/dm-0, over /dev/sda"),
            ("253:1", "/dev/sda", "/dev/dm-1, over /dev/sda"),
            ("9:0", None, "/dev/md0, over several disks (/dev/sdb, /dev/sdc): none asked"),
            ("259:0", None, "/dev/md0p1, a partition of /dev/md0, over several disks "
             "(/dev/sdb, /dev/sdc): none asked"),
            ("7:3", "/dev/loop3", "/dev/loop3, a loop device"),
            ("104:0", "/dev/cciss/c0d0", "/dev/cciss/c0d0"),
            ("8:99", None, "no block device 8:99 in sysfs"),
        )
        for number, device, note in cases:
            with self.subTest(number):
                major, minor = map(int, number.split(":"))
                self.assertEqual(smart.disk_of(major, minor, self.root),
                                 smart.DeviceChoice(device, note))


class MountSourceTest(unittest.TestCase):
    def test_the_mount_that_holds_a_path(self):
        lines = (
            "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw",
            "40 22 0:41 / /mnt/a\\040b rw,relatime shared:5 master:1 - btrfs /dev/sdb\\0401 rw",
            "41 22 0:42 / /mnt/ab rw - xfs /dev/sdc rw",
            "42 40 0:43 / /mnt/a\\040b/sub rw - tmpfs tmpfs rw",
            "43 40 0:44 / /mnt/a\\040b/sub rw - ext4 /dev/sdd1 rw",
            "not a line of mountinfo",
            "1 2 3 4 5 6 7 8 9 10 11 12 (ten fields and more, no separator)",
        )
        folder = tempfile.mkdtemp(prefix="fill_verify_mountinfo.")
        self.addCleanup(__import__("shutil").rmtree, folder)
        mountinfo = os.path.join(folder, "mountinfo")
        with open(mountinfo, "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
        cases = (
            ("/mnt/a b/f", ("/dev/sdb 1", "btrfs")),
            ("/mnt/a b", ("/dev/sdb 1", "btrfs")),
            ("/mnt/a bc", ("/dev/vda", "ext4")),
            ("/mnt/ab/x", ("/dev/sdc", "xfs")),
            ("/mnt/a b/sub/x", ("/dev/sdd1", "ext4")),  # the last mounted there
            ("/", ("/dev/vda", "ext4")),
        )
        for path, found in cases:
            with self.subTest(path):
                self.assertEqual(smart._mount_source(path, mountinfo), found)
        self.assertEqual(smart._mount_source("/x", os.path.join(folder, "none")), ("", ""))


class AskTest(unittest.TestCase):
    """smartctl as a program: what cannot run, what prints no JSON, what hangs."""

    def script(self, text):
        folder = tempfile.mkdtemp(prefix="fill_verify_smartctl.")
        self.addCleanup(__import__("shutil").rmtree, folder)
        path = os.path.join(folder, "smartctl")
        with open(path, "w", encoding="ascii") as out:
            out.write("#!/bin/sh\n" + text)
        os.chmod(path, stat.S_IRWXU)
        return path

    def test_programs(self):
        hitachi = os.path.join(SAMPLES, "smart-fail2.json")
        cases = (
            (self.script('[ "$1 $2" = "--json -x" ] && cat "$3"; exit 216\n'), hitachi, 60.0,
             ""),
            (self.script("echo 'smartctl: oops' >&2; exit 1\n"), "/dev/sda", 60.0,
             "smartctl printed no JSON object (exit status 1): smartctl: oops"),
            (self.script("exec sleep 60\n"), "/dev/sda", 0.2,
             "%s did not answer within 0.2 s"),
            ("/nonexistent/smartctl", "/dev/sda", 60.0,
             "cannot run /nonexistent/smartctl: No such file or directory"),
            (self.script("exit 0\n"), "-x", 60.0, "not a device path: '-x'"),
        )
        for program, device, timeout, no_smart in cases:
            with self.subTest(no_smart):
                summary, output = smart.ask(device, program, timeout)
                self.assertEqual(summary.no_smart, no_smart.replace("%s", program))
                self.assertEqual(summary.device, device)
        summary, output = smart.ask(hitachi, cases[0][0])
        self.assertEqual(summary, dataclasses.replace(summary_of(sample("smart-fail2.json")),
                                                      device=hitachi))
        with open(hitachi, "rb") as source:
            self.assertEqual(output, source.read())


if __name__ == "__main__":
    unittest.main()
