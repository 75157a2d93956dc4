"""What a drive itself reports before and after a run, and what that says.

- summarize(): `smartctl --json -x` output (smartmontools 7.0 or later; ATA,
  ATA behind a SAT or USB bridge, NVMe, SCSI/SAS) as a Summary: the
  drive's identity and the counters the rules read, or "no SMART" with
  smartctl's own message.
- judge(): the rules (ATTRIBUTES and the checks after it, all here) over a
  Summary from before a run and one from after it: ok, warn, fail, or none
  for a device without SMART, with a reason per rule that holds and the
  attributes that changed.
- prometheus_text() / prometheus_lines(): node_exporter textfile series of
  a drive, one per attribute the rules read.
- device_for(): the device to ask about a target path.
- ask(): runs smartctl on a device.

Python 3.9+, standard library only, no Ansible: the fleet runner on each
host imports a copy of this file.
"""

from __future__ import annotations

import json
import os
import stat
import subprocess
from dataclasses import dataclass, field, replace
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

OK = "ok"
WARN = "warn"
FAIL = "fail"
NONE = "none"
RESULTS = (OK, WARN, FAIL, NONE)

# How smartctl is asked: everything it knows about the drive, as JSON.
SMARTCTL_ARGUMENTS = ("--json", "-x")
# smartctl's exit status is a bit mask (smartctl(8), EXIT STATUS); these
# bits say it could not read the device at all.
EXIT_COMMAND_LINE = 1  # bit 0: the command line did not parse (also: unknown device type)
EXIT_OPEN_FAILED = 2  # bit 1: open failed, no IDENTIFY, or a low-power mode
EXIT_DISK_FAILING = 8  # bit 3: the SMART status check returned "DISK FAILING"
# NVMe percentage_used (of the rated endurance) from which a drive warns.
PERCENTAGE_USED_WARN = 90
# What a Summary says of an output that is not smartctl's JSON.
NO_JSON = "smartctl printed no JSON object"
# The longest message of smartctl's a reason carries.
MESSAGE_LIMIT = 300


@dataclass(frozen=True)
class Attribute:
    """A counter the rules read, and how the report and the metrics name it."""

    key: str  # its name in Summary.attributes and Change.key
    title: str  # its name in reasons and on the page
    protocol: str  # "ATA" (also SAT and USB bridges), "NVMe" or "SCSI"
    # FAIL or WARN where an increase during the run counts, else "". An
    # attribute whose increase is a FAIL also warns when it is non-zero
    # before the run.
    on_rise: str
    metric: str  # Prometheus name, in base units
    kind: str  # Prometheus type: "counter" (events) or "gauge" (a state)
    help: str
    scale: float = 1.0  # from the drive's unit to the metric's


# The rules on counters, in one table: the ATA attributes by id (raw value),
# the NVMe health log's fields, the SCSI defect list and error counters.
ATTRIBUTES: Tuple[Attribute, ...] = (
    Attribute("reallocated_sectors", "ATA 5 Reallocated_Sector_Ct", "ATA", FAIL,
              "fill_verify_smart_reallocated_sectors", "gauge",
              "Sectors the drive has remapped to spares (ATA attribute 5, raw value)."),
    Attribute("reported_uncorrectable", "ATA 187 Reported_Uncorrect", "ATA", FAIL,
              "fill_verify_smart_reported_uncorrectable_errors_total", "counter",
              "Errors the drive could not correct by ECC (ATA attribute 187, raw value)."),
    Attribute("command_timeouts", "ATA 188 Command_Timeout", "ATA", WARN,
              "fill_verify_smart_command_timeouts_total", "counter",
              "Commands aborted by a timeout (ATA attribute 188, raw value)."),
    Attribute("pending_sectors", "ATA 197 Current_Pending_Sector", "ATA", FAIL,
              "fill_verify_smart_pending_sectors", "gauge",
              "Sectors waiting to be remapped (ATA attribute 197, raw value)."),
    Attribute("offline_uncorrectable", "ATA 198 Offline_Uncorrectable", "ATA", FAIL,
              "fill_verify_smart_offline_uncorrectable_sectors", "gauge",
              "Sectors the offline scan could not read (ATA attribute 198, raw value)."),
    Attribute("udma_crc_errors", "ATA 199 UDMA_CRC_Error_Count", "ATA", WARN,
              "fill_verify_smart_udma_crc_errors_total", "counter",
              "Transfers with a CRC error on the cable or bridge (ATA attribute 199, "
              "raw value)."),
    Attribute("media_errors", "NVMe media_errors", "NVMe", FAIL,
              "fill_verify_smart_nvme_media_errors_total", "counter",
              "Unrecovered data integrity errors (NVMe health log)."),
    Attribute("critical_warning", "NVMe critical_warning", "NVMe", "",
              "fill_verify_smart_nvme_critical_warning", "gauge",
              "The critical warning bits of the NVMe health log (0: none)."),
    Attribute("available_spare", "NVMe available_spare", "NVMe", "",
              "fill_verify_smart_nvme_available_spare_ratio", "gauge",
              "Spare capacity left, as a ratio (NVMe health log).", 0.01),
    Attribute("available_spare_threshold", "NVMe available_spare_threshold", "NVMe", "",
              "fill_verify_smart_nvme_available_spare_threshold_ratio", "gauge",
              "The spare ratio at or below which the drive warns (NVMe health log).", 0.01),
    Attribute("percentage_used", "NVMe percentage_used", "NVMe", "",
              "fill_verify_smart_nvme_endurance_used_ratio", "gauge",
              "The share of its rated endurance the drive has used (NVMe health log "
              "percentage_used; may pass 1).", 0.01),
    Attribute("warning_temperature_minutes", "NVMe warning_temp_time (minutes above the "
              "drive's warning temperature)", "NVMe", WARN,
              "fill_verify_smart_nvme_warning_temperature_seconds_total", "counter",
              "Time spent above the drive's warning temperature (NVMe health log).", 60.0),
    Attribute("grown_defects", "SCSI grown defect list", "SCSI", FAIL,
              "fill_verify_smart_scsi_grown_defects", "gauge",
              "Entries of the grown defect list (SCSI)."),
    Attribute("uncorrected_read_errors", "SCSI uncorrected read errors", "SCSI", FAIL,
              "fill_verify_smart_scsi_uncorrected_read_errors_total", "counter",
              "Read errors the drive could not correct (SCSI error counter log)."),
    Attribute("uncorrected_write_errors", "SCSI uncorrected write errors", "SCSI", FAIL,
              "fill_verify_smart_scsi_uncorrected_write_errors_total", "counter",
              "Write errors the drive could not correct (SCSI error counter log)."),
)
# Attributes beside the FAIL ones that warn when non-zero before the run,
# with what the count says: UDMA CRC errors are transfers the cable or a
# USB bridge spoiled (the drive's history of them).
WARN_BEFORE: Dict[str, str] = {"udma_crc_errors": " (cable or bridge history)"}
BY_KEY: Dict[str, Attribute] = {attribute.key: attribute for attribute in ATTRIBUTES}
# Where the attributes are in smartctl's JSON.
ATA_IDS: Dict[int, str] = {5: "reallocated_sectors", 187: "reported_uncorrectable",
                           188: "command_timeouts", 197: "pending_sectors",
                           198: "offline_uncorrectable", 199: "udma_crc_errors"}
NVME_FIELDS: Dict[str, str] = {"media_errors": "media_errors",
                               "critical_warning": "critical_warning",
                               "available_spare": "available_spare",
                               "available_spare_threshold": "available_spare_threshold",
                               "percentage_used": "percentage_used",
                               "warning_temp_time": "warning_temperature_minutes"}


@dataclass(frozen=True)
class Summary:
    """What one smartctl call said about a drive. Numbers the drive did not
    report are None (or absent from attributes)."""

    no_smart: str = ""  # "" when the drive reported SMART; else smartctl's message
    protocol: str = ""  # smartctl's device.protocol: "ATA", "NVMe", "SCSI"
    device: str = ""  # the device asked (ask), else smartctl's device.name
    model: str = ""
    serial: str = ""
    power_on_hours: Optional[int] = None
    passed: Optional[bool] = None  # smart_status.passed
    attributes: Dict[str, int] = field(default_factory=dict)  # key of ATTRIBUTES -> raw
    temperature: Optional[int] = None  # Celsius, now
    temperature_max: Optional[int] = None  # Celsius, the highest since power-on (ATA SCT)
    temperature_limit: Optional[int] = None  # Celsius, the drive's own limit
    exit_status: Optional[int] = None  # smartctl's


@dataclass(frozen=True)
class Change:
    """An attribute whose value differs after the run (None: not reported)."""

    key: str
    title: str
    before: Optional[int]
    after: Optional[int]


@dataclass(frozen=True)
class Verdict:
    result: str  # one of RESULTS
    reasons: Tuple[str, ...]  # every rule that holds: FAIL ones first, then WARN
    changes: Tuple[Change, ...]  # in the order of ATTRIBUTES


# --- Reading smartctl's output ----------------------------------------------


def _count(value: object) -> Optional[int]:
    """value where it is a whole number >= 0 (not a bool), else None."""
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        return None
    return value


def _text(value: object) -> str:
    return value.strip() if isinstance(value, str) else ""


def _mapping(value: object) -> Mapping[str, object]:
    return value if isinstance(value, dict) else {}


def ata_raw(entry: Mapping[str, object]) -> Optional[int]:
    """An ATA attribute's raw count: the first number of smartctl's raw
    string where the drive packs more into the raw bytes ("2111 (12437 0)"),
    else the raw value."""
    raw = _mapping(entry.get("raw"))
    text = _text(raw.get("string"))
    head, _, rest = text.partition(" ")
    if head.isdigit() and head.isascii() and rest.startswith("("):
        return int(head)
    return _count(raw.get("value"))


def _message(document: Mapping[str, object]) -> str:
    """smartctl's first error message, else its first message, else ""."""
    messages = _mapping(document.get("smartctl")).get("messages")
    texts = []
    for severity in ("error", None):
        for message in messages if isinstance(messages, list) else []:
            item = _mapping(message)
            if severity is None or item.get("severity") == severity:
                texts.append(_text(item.get("string")))
    return next((text for text in texts if text), "")


def _bounded(text: str) -> str:
    text = " ".join(text.split())
    return text if len(text) <= MESSAGE_LIMIT else text[:MESSAGE_LIMIT - 3] + "..."


def summarize(output: Union[str, bytes], exit_status: Optional[int] = None) -> Summary:
    """The Summary of what `smartctl --json -x DEVICE` printed. exit_status
    is smartctl's (the one in its JSON where not given). Anything but a
    JSON object with SMART data in it is "no SMART", with smartctl's message."""
    if isinstance(output, bytes):
        output = output.decode("utf-8", "surrogateescape")
    try:
        document: object = json.loads(output)
    except ValueError:
        document = None
    if not isinstance(document, dict):
        first = next((line for line in output.splitlines() if line.strip()), "")
        status = "" if exit_status is None else " (exit status %d)" % exit_status
        return Summary(no_smart=_bounded("%s%s%s" % (
            NO_JSON, status, ": " + first if first else "")), exit_status=exit_status)
    if exit_status is None:
        exit_status = _count(_mapping(document.get("smartctl")).get("exit_status"))

    attributes: Dict[str, int] = {}
    table = _mapping(document.get("ata_smart_attributes")).get("table")
    for entry in table if isinstance(table, list) else []:
        entry = _mapping(entry)
        ata_id = _count(entry.get("id"))
        key = ATA_IDS.get(ata_id) if ata_id is not None else None
        value = ata_raw(entry)
        if key is not None and value is not None and key not in attributes:
            attributes[key] = value
    health = _mapping(document.get("nvme_smart_health_information_log"))
    for name, key in NVME_FIELDS.items():
        value = _count(health.get(name))
        if value is not None:
            attributes[key] = value
    defects = _count(document.get("scsi_grown_defect_list"))
    if defects is not None:
        attributes["grown_defects"] = defects
    errors = _mapping(document.get("scsi_error_counter_log"))
    for direction in ("read", "write"):
        value = _count(_mapping(errors.get(direction)).get("total_uncorrected_errors"))
        if value is not None:
            attributes["uncorrected_%s_errors" % direction] = value

    status_object = _mapping(document.get("smart_status"))
    passed = status_object.get("passed")
    passed = passed if isinstance(passed, bool) else None
    if passed is None and exit_status is not None and exit_status & EXIT_DISK_FAILING:
        passed = False
    device = _mapping(document.get("device"))
    if passed is None and not attributes:
        support = _mapping(document.get("smart_support"))
        message = _message(document)
        if not message and support.get("available") is False:
            message = "SMART support is: Unavailable"
        elif not message and support.get("enabled") is False:
            message = "SMART support is: Disabled"
        elif not message:
            message = "smartctl reported no SMART data" + (
                "" if exit_status is None else " (exit status %d)" % exit_status)
        return Summary(no_smart=_bounded(message), protocol=_text(device.get("protocol")),
                       device=_text(device.get("name")), exit_status=exit_status)

    temperature = _mapping(document.get("temperature"))
    limit = None
    for name in ("op_limit_max", "limit_max", "drive_trip"):
        limit = _count(temperature.get(name))
        if limit:
            break
    model = _text(document.get("model_name")) or " ".join(
        text for text in (_text(document.get("vendor")), _text(document.get("product"))) if text)
    return Summary(
        protocol=_text(device.get("protocol")), device=_text(device.get("name")),
        model=model, serial=_text(document.get("serial_number")),
        power_on_hours=_count(_mapping(document.get("power_on_time")).get("hours")),
        passed=passed, attributes=attributes,
        temperature=_count(temperature.get("current")),
        temperature_max=_count(temperature.get("power_cycle_max")),
        temperature_limit=limit or None, exit_status=exit_status)


def summary_from_dict(data: object) -> Summary:
    """A Summary back from dataclasses.asdict() of one, after a trip through
    JSON (from a host to the controller): fields of the wrong type are left
    out, unknown ones ignored."""
    data = _mapping(data)
    attributes = _mapping(data.get("attributes"))
    passed = data.get("passed")
    return Summary(
        no_smart=_text(data.get("no_smart")), protocol=_text(data.get("protocol")),
        device=_text(data.get("device")), model=_text(data.get("model")),
        serial=_text(data.get("serial")), power_on_hours=_count(data.get("power_on_hours")),
        passed=passed if isinstance(passed, bool) else None,
        attributes={key: value for key, value in
                    ((key, _count(attributes.get(key))) for key in BY_KEY)
                    if value is not None},
        temperature=_count(data.get("temperature")),
        temperature_max=_count(data.get("temperature_max")),
        temperature_limit=_count(data.get("temperature_limit")),
        exit_status=_count(data.get("exit_status")))


def ask(device: str, program: str = "smartctl", timeout: float = 120.0) -> Tuple[Summary, bytes]:
    """Runs `PROGRAM --json -x DEVICE`; returns its Summary, with DEVICE as
    its device, and what it printed (to keep beside the report). A program
    that cannot run, or runs past timeout seconds (then killed), gives "no
    SMART" with the reason."""
    if not device.startswith("/"):
        return Summary(no_smart="not a device path: %r" % device, device=device), b""
    try:
        done = subprocess.run([program, *SMARTCTL_ARGUMENTS, device], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired as error:
        output = error.stdout if isinstance(error.stdout, bytes) else b""
        summary = Summary(no_smart="%s did not answer within %g s" % (program, timeout))
    except OSError as error:
        output = b""
        summary = Summary(no_smart=_bounded("cannot run %s: %s" % (
            program, error.strerror or error)))
    else:
        output = done.stdout
        summary = summarize(output, done.returncode)
        if summary.no_smart.startswith(NO_JSON) and done.stderr.strip():
            first = done.stderr.decode("utf-8", "replace").strip().splitlines()[0]
            summary = replace(summary, no_smart=_bounded("%s: %s" % (summary.no_smart, first)))
    return replace(summary, device=device), output


# --- The rules ----------------------------------------------------------------


def _temperature_in_run(before: Summary, after: Summary) -> Optional[int]:
    """The highest temperature known to fall within the run: now, and the
    highest since power-on where it rose during the run."""
    seen = [after.temperature] if after.temperature is not None else []
    if after.temperature_max is not None and (
            before.temperature_max is None or after.temperature_max > before.temperature_max):
        seen.append(after.temperature_max)
    return max(seen) if seen else None


def judge(before: Summary, after: Summary) -> Verdict:
    """The rules over what the drive said before and after a run.

    FAIL: smart_status.passed false after the run; an increase during the run
    of an attribute of ATTRIBUTES whose on_rise is FAIL (ATA 5, 187, 197, 198;
    NVMe media_errors; SCSI grown defects, uncorrected read and write errors);
    NVMe critical_warning non-zero after the run; NVMe available_spare at or
    below available_spare_threshold after the run.
    WARN: an increase of an attribute whose on_rise is WARN (ATA 188, 199;
    NVMe time above the warning temperature); a FAIL attribute, or one of
    WARN_BEFORE (ATA 199), non-zero before the run; the temperature during the run above the drive's own
    limit; NVMe percentage_used at or above PERCENTAGE_USED_WARN after the
    run; SMART from one call only, or from two different drives; a FAIL
    attribute or the overall assessment reported before the run and not
    after it.
    NONE: neither call found SMART ("no SMART: " and smartctl's message).
    """
    if before.no_smart and after.no_smart:
        return Verdict(NONE, ("no SMART: " + after.no_smart,), ())
    fails: List[str] = []
    warns: List[str] = []
    changes: List[Change] = []
    if before.no_smart:
        warns.append("WARN: no SMART before the run: " + before.no_smart)
    elif after.no_smart:
        warns.append("WARN: no SMART after the run: " + after.no_smart)
    elif before.serial != after.serial:
        warns.append("WARN: another drive after the run (serial %r before, %r after)"
                     % (before.serial, after.serial))
    else:
        for attribute in ATTRIBUTES:
            old = before.attributes.get(attribute.key)
            new = after.attributes.get(attribute.key)
            if old != new:
                changes.append(Change(attribute.key, attribute.title, old, new))
            if attribute.on_rise and old is not None and new is not None and new > old:
                (fails if attribute.on_rise == FAIL else warns).append(
                    "%s: %s rose from %d to %d during the run"
                    % (attribute.on_rise.upper(), attribute.title, old, new))
            elif attribute.on_rise == FAIL and old is not None and new is None:
                warns.append("WARN: %s no longer reported after the run" % attribute.title)
        if before.passed is not None and after.passed is None:
            warns.append("WARN: SMART overall-health self-assessment no longer reported "
                         "after the run")
        hottest = _temperature_in_run(before, after)
        limit = after.temperature_limit or before.temperature_limit
        if hottest is not None and limit is not None and hottest > limit:
            warns.append("WARN: temperature %d Celsius during the run, above the drive's "
                         "limit of %d Celsius" % (hottest, limit))
    if not before.no_smart:
        for attribute in ATTRIBUTES:
            old = before.attributes.get(attribute.key)
            if old and (attribute.on_rise == FAIL or attribute.key in WARN_BEFORE):
                warns.append("WARN: %s was %d before the run%s" % (
                    attribute.title, old, WARN_BEFORE.get(attribute.key, "")))
    if not after.no_smart:
        state = after.attributes
        if after.passed is False:
            fails.append("FAIL: SMART overall-health self-assessment FAILED after the run")
        if state.get("critical_warning"):
            fails.append("FAIL: NVMe critical_warning 0x%02x after the run"
                         % state["critical_warning"])
        spare = state.get("available_spare")
        threshold = state.get("available_spare_threshold")
        if spare is not None and threshold is not None and spare <= threshold:
            fails.append("FAIL: NVMe available_spare %d%% at or below its threshold %d%% "
                         "after the run" % (spare, threshold))
        used = state.get("percentage_used")
        if used is not None and used >= PERCENTAGE_USED_WARN:
            warns.append("WARN: NVMe percentage_used %d%% (of the rated endurance) after the "
                         "run" % used)
    result = FAIL if fails else WARN if warns else OK
    return Verdict(result, tuple(fails + warns), tuple(changes))


def row_fields(before: Summary, after: Summary, verdict: Verdict) -> Dict[str, object]:
    """The report row's columns smart, smart_reason, model, serial and
    power_on_hours (from after the run, else from before)."""
    drive = before if after.no_smart else after
    return {"smart": verdict.result, "smart_reason": "; ".join(verdict.reasons),
            "model": drive.model, "serial": drive.serial,
            "power_on_hours": drive.power_on_hours}


# --- Prometheus ---------------------------------------------------------------


def label_value(value: str) -> str:
    """value as a label value of the text exposition format: backslash,
    double quote and line feed escaped; bytes that were not UTF-8 (lone
    surrogates) as \\\\xNN, other lone surrogates as U+FFFD."""
    out = []
    for char in value:
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\\\x%02x" % (code - 0xDC00))
        elif 0xD800 <= code <= 0xDFFF:
            out.append("\ufffd")
        else:
            out.append({"\\": "\\\\", '"': '\\"', "\n": "\\n"}.get(char, char))
    return "".join(out)


def _label_name(name: str) -> bool:
    """Whether name is a Prometheus label name."""
    return (name.isascii() and not name[:1].isdigit() and not name.startswith("__")
            and name.replace("_", "a").isalnum())


def _number(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else repr(float(value))


# The series that are not attributes: (name, type, help).
STATUS_METRIC = ("fill_verify_smart_status_passed", "gauge",
                 "1 where the drive's SMART overall-health self-assessment passed, else 0.")
TEMPERATURE_METRICS = (
    ("temperature", "fill_verify_smart_temperature_celsius", "gauge",
     "The drive's temperature when last asked."),
    ("temperature_max", "fill_verify_smart_temperature_max_celsius", "gauge",
     "The drive's highest temperature since power-on (ATA SCT status)."),
    ("temperature_limit", "fill_verify_smart_temperature_limit_celsius", "gauge",
     "The drive's own temperature limit (its recommended maximum, else its "
     "limit or trip temperature)."),
)
POWER_ON_METRIC = ("fill_verify_smart_power_on_seconds_total", "counter",
                   "Time the drive has been powered on (whole hours as the drive counts them).")
RESULT_METRIC = ("fill_verify_smart_result", "gauge",
                 "The SMART verdict on the drive's last run: 1 for the one it had.")

# The families in the order a textfile lists them.
FAMILY_ORDER: Tuple[str, ...] = (
    RESULT_METRIC[0], STATUS_METRIC[0], *(attribute.metric for attribute in ATTRIBUTES),
    *(metric[1] for metric in TEMPERATURE_METRICS), POWER_ON_METRIC[0])

DriveSeries = Tuple[Summary, Optional[Verdict], Mapping[str, str]]


def _samples(summary: Summary, verdict: Optional[Verdict]) -> List[Tuple[str, str, str, str,
                                                                        str, float]]:
    """(name, type, help, extra label, its value, value) of one drive's series."""
    out: List[Tuple[str, str, str, str, str, float]] = []
    if verdict is not None:
        for result in RESULTS:
            out.append((*RESULT_METRIC, "result", result, float(verdict.result == result)))
    if summary.no_smart:
        return out
    if summary.passed is not None:
        out.append((*STATUS_METRIC, "", "", float(summary.passed)))
    for attribute in ATTRIBUTES:
        value = summary.attributes.get(attribute.key)
        if value is not None:
            out.append((attribute.metric, attribute.kind, attribute.help, "", "",
                        value * attribute.scale))
    for key, name, kind, text in TEMPERATURE_METRICS:
        reading = getattr(summary, key)
        if reading is not None:
            out.append((name, kind, text, "", "", float(reading)))
    if summary.power_on_hours is not None:
        out.append((*POWER_ON_METRIC, "", "", summary.power_on_hours * 3600.0))
    return out


def prometheus_text(drives: Iterable[DriveSeries]) -> str:
    """The node_exporter textfile series of several drives, each given as
    (summary after the run, its verdict or None, extra labels such as
    {"target": PATH}): every family once, with its HELP and TYPE lines,
    labelled device (smartctl's name for it), serial and the extra labels."""
    families: Dict[str, Tuple[str, str, List[str]]] = {}
    for summary, verdict, extra in drives:
        for key in extra:
            if not _label_name(key) or key in ("device", "serial", "result"):
                raise ValueError("not a label name of its own: %r" % key)
        labels = [("device", summary.device), ("serial", summary.serial), *extra.items()]
        for name, kind, text, label, label_text, value in _samples(summary, verdict):
            pairs = labels + ([(label, label_text)] if label else [])
            families.setdefault(name, (kind, text, []))[2].append("%s{%s} %s" % (
                name, ",".join('%s="%s"' % (key, label_value(text_value))
                               for key, text_value in pairs), _number(value)))
    out = []
    for name, (kind, text, lines) in sorted(families.items(),
                                            key=lambda item: FAMILY_ORDER.index(item[0])):
        out.append("# HELP %s %s\n# TYPE %s %s\n" % (name, text, name, kind))
        out.extend(line + "\n" for line in lines)
    return "".join(out)


def prometheus_lines(summary: Summary, verdict: Optional[Verdict] = None,
                     labels: Optional[Mapping[str, str]] = None) -> List[str]:
    """The textfile lines (without line ends) of one drive; prometheus_text
    joins several drives without repeating a family's HELP and TYPE."""
    return prometheus_text([(summary, verdict, labels or {})]).splitlines()


# --- The device under a target --------------------------------------------------


@dataclass(frozen=True)
class DeviceChoice:
    device: Optional[str]  # the device node to ask smartctl about, or None
    note: str  # how it was found, or why there is none


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return source.read()
    except OSError:
        return ""


def _devname(sys_block: str) -> str:
    """The kernel's name of the device at a /sys/.../block/NAME folder."""
    for line in _read(os.path.join(sys_block, "uevent")).splitlines():
        if line.startswith("DEVNAME="):
            return line[len("DEVNAME="):]
    return os.path.basename(sys_block).replace("!", "/")


def _whole_disk(sys_block: str) -> str:
    """The whole disk's sysfs folder of a device's (its parent for a partition)."""
    return os.path.dirname(sys_block) if os.path.exists(
        os.path.join(sys_block, "partition")) else sys_block


def _leaves(sys_block: str, depth: int = 0) -> List[str]:
    """The whole disks at the bottom of a stacked device (dm, md: through
    slaves/), or the device itself where nothing is under it."""
    slaves = os.path.join(sys_block, "slaves")
    try:
        names = sorted(os.listdir(slaves))
    except OSError:
        names = []
    if not names or depth > 16:
        return [sys_block]
    out: List[str] = []
    for name in names:
        for leaf in _leaves(_whole_disk(os.path.realpath(os.path.join(slaves, name))),
                            depth + 1):
            if leaf not in out:
                out.append(leaf)
    return out


def disk_of(major: int, minor: int, sys_root: str = "/sys") -> DeviceChoice:
    """The device to ask for the block device MAJOR:MINOR: the device
    itself; a partition's whole disk; for a stacked device (dm, md) the one
    whole disk under it, none where there are several; a loop device itself
    (smartctl finds no SMART on it)."""
    link = os.path.join(sys_root, "dev", "block", "%d:%d" % (major, minor))
    if not os.path.exists(link):
        return DeviceChoice(None, "no block device %d:%d in sysfs" % (major, minor))
    here = os.path.realpath(link)
    name = _devname(here)
    disk = _whole_disk(here)
    note = "/dev/%s" % name
    if disk != here:
        note += ", a partition of /dev/%s" % _devname(disk)
    leaves = _leaves(disk)
    if leaves != [disk]:
        names = ", ".join("/dev/" + _devname(leaf) for leaf in leaves)
        if len(leaves) > 1:
            return DeviceChoice(None, "%s, over several disks (%s): none asked" % (note, names))
        note += ", over %s" % names
    if os.path.exists(os.path.join(leaves[0], "loop")):
        note += ", a loop device"
    return DeviceChoice("/dev/" + _devname(leaves[0]), note)


def _unescape_mountinfo(text: str) -> str:
    """A mountinfo field with its octal escapes (\\040 for a space) undone."""
    out = bytearray()
    raw = text.encode("utf-8", "surrogateescape")
    index = 0
    while index < len(raw):
        chunk = raw[index + 1:index + 4]
        if raw[index] == 0x5C and len(chunk) == 3 and all(0x30 <= b <= 0x37 for b in chunk):
            out.append(int(chunk, 8))
            index += 4
        else:
            out.append(raw[index])
            index += 1
    return out.decode("utf-8", "surrogateescape")


def _mount_source(path: str, mountinfo: str) -> Tuple[str, str]:
    """(source, file system type) of the mount that holds path (absolute, no
    links): the one at the longest mount point above it, the last one
    mounted there. (By mount point, not st_dev: btrfs gives a file the
    st_dev of its subvolume, which mountinfo does not show.)"""
    found = ("", "", "")
    for line in _read(mountinfo).splitlines():
        fields = line.split(" ")
        if len(fields) < 10 or "-" not in fields[6:]:
            continue
        point = _unescape_mountinfo(fields[4])
        rest = fields[fields.index("-", 6) + 1:]
        inside = path == point or path.startswith(point.rstrip("/") + "/")
        if inside and len(rest) >= 2 and len(point) >= len(found[0]):
            found = (point, _unescape_mountinfo(rest[1]), rest[0])
    return found[1], found[2]


def device_for(path: str, sys_root: str = "/sys",
               mountinfo: str = "/proc/self/mountinfo") -> DeviceChoice:
    """The device to ask smartctl about for a target path: a block device
    itself (a partition's whole disk); for anything else, the disk under the
    file system that holds it, or would hold it (a path that does not exist
    yet is taken at its nearest existing parent), through st_dev and
    /sys/dev/block/MAJ:MIN; for a file system whose st_dev is no block
    device (btrfs, and the like), its mount source where that is a block
    device. See disk_of for partitions, dm, md and loop devices. A
    character device, or a file system on no block device (tmpfs, FUSE,
    NFS, overlay) gives none."""
    probe = path
    while True:
        try:
            info = os.stat(probe)
            break
        except FileNotFoundError:
            parent = os.path.dirname(probe.rstrip("/")) or "."
            if parent == probe:
                return DeviceChoice(None, "%s: no such file or folder" % path)
            probe = parent
        except OSError as error:
            return DeviceChoice(None, "%s: %s" % (path, error.strerror))
    if stat.S_ISBLK(info.st_mode):
        return disk_of(os.major(info.st_rdev), os.minor(info.st_rdev), sys_root)
    if not (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode)):
        return DeviceChoice(None, "%s: neither a block device nor a file" % path)
    major, minor = os.major(info.st_dev), os.minor(info.st_dev)
    if os.path.exists(os.path.join(sys_root, "dev", "block", "%d:%d" % (major, minor))):
        choice = disk_of(major, minor, sys_root)
    else:
        source, kind = _mount_source(os.path.realpath(probe), mountinfo)
        try:
            source_info = os.stat(source) if source.startswith("/") else None
        except OSError:
            source_info = None
        if source_info is None or not stat.S_ISBLK(source_info.st_mode):
            return DeviceChoice(None, "the file system of %s (%s) is on no block device"
                                % (path, kind or "unknown"))
        choice = disk_of(os.major(source_info.st_rdev), os.minor(source_info.st_rdev),
                         sys_root)
        choice = DeviceChoice(choice.device, "%s (mount source of the %s file system)"
                              % (choice.note, kind))
    return DeviceChoice(choice.device, "the file system of %s is on %s" % (path, choice.note))


__all__: Sequence[str] = (
    "ATTRIBUTES", "Attribute", "Change", "DeviceChoice", "FAIL", "NONE", "OK", "RESULTS",
    "Summary", "Verdict", "WARN", "ask", "device_for", "disk_of", "judge", "label_value",
    "prometheus_lines", "prometheus_text", "row_fields", "summarize", "summary_from_dict")
