#!/usr/bin/env python3
"""Turns the fleet's per-target results into report.html and fill_verify.prom.

html RESULTS.json REPORT.html
    Writes one self-contained page (no network, no other file): the targets
    per verdict and per host, a sortable table of every target, the targets
    whose speed stands out, a plot of speed over the offset per target
    (matplotlib, drawn into inline SVG; without matplotlib the page says so
    and has no plots), the tool's output of every FAIL and the reason of
    every ERROR, and what each target's drive said of itself (SMART: the
    failing drives first, the attributes that changed during the run).

prom RESULTS.json FILE [HOST]
    Writes a node_exporter textfile with the last result, bytes, speeds and
    time of every target (of HOST only, when given), and the SMART series
    of each target's drive (fill_verify_smart.py), atomically.

RESULTS.json is a JSON list of objects, one per target: the rows of the
collection's plugins/module_utils/fill_verify_row.py. Runs on the
controller; the prom part needs only the standard library, and runs on the
hosts too.
"""

from __future__ import annotations

import datetime
import html
import io
import json
import math
import os
import statistics
import sys
import tempfile
from types import ModuleType
from typing import Any, Dict, List, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fill_verify_sampling  # noqa: E402  (beside this file in the role)

# The SMART rules: beside this file on a host, in the collection's
# module_utils on the controller.
smart_rules: Optional[ModuleType]
try:
    import fill_verify_smart as smart_rules
except ImportError:
    sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                 "plugins", "module_utils"))
    try:
        import fill_verify_smart as smart_rules
    except ImportError:
        smart_rules = None

# A target's row (the collection's module_utils/fill_verify_row.py).
Row = Dict[str, Any]

MIB = 1048576
# WARN: the tool passed, the drive's SMART warns.
VERDICTS = ("PASS", "FAIL", "ERROR", "WARN")
# The drives' SMART verdicts, in the order the page lists them.
SMART_ORDER = ("fail", "warn", "ok", "none")
# A speed below this share of its class's median is an outlier; so is a
# phase whose speed falls by more than DROP_FACTOR: from a window of the
# phase to a later one that does not overlap it, each spanning at least
# DROP_SHARE of the phase, DROP_SECONDS and the sampler's least window (3
# transfers), so that a drop stands on enough samples to mean it (a burst
# into a cache in the first tenth of a second is no drop).
SLOW_SHARE = 0.5
DROP_FACTOR = 4.0
DROP_SHARE = 0.1
DROP_SECONDS = 1.0
# The speed at a point of a plot is taken over at least this share of the
# phase, and the sampler's least window.
SMOOTH_SHARE = 0.02
PHASES = (("writing", "write", "#1f77b4"), ("reading back", "read", "#d62728"))


def clean(value: Any) -> str:
    """A value as text that any output can hold: bytes that were not UTF-8
    (carried as lone surrogates) as \\xNN, other unpaired surrogates as
    U+FFFD, and None as ""."""
    if value is None:
        return ""
    text = value if isinstance(value, str) else str(value)
    out = []
    for char in text:
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif 0xD800 <= code <= 0xDFFF:
            out.append("\ufffd")
        else:
            out.append(char)
    return "".join(out)


def number(value: Any) -> Optional[float]:
    """value as a float, or None where it is not a finite number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value) if math.isfinite(value) else None


def phase_moves(samples: Any, phase: str) -> List[Tuple[float, int]]:
    """A phase's moves of the offset (fill_verify_sampling.steps) from a
    row's samples."""
    own = []
    for entry in samples or []:
        if isinstance(entry, (list, tuple)) and len(entry) == 3 and entry[2] == phase:
            moment, position = number(entry[0]), number(entry[1])
            if moment is not None and position is not None:
                own.append((moment, int(position)))
    return fill_verify_sampling.steps(own)


def window_speeds(moves: List[Tuple[float, int]], share: float,
                  least_seconds: float = 0.0) -> List[Tuple[int, int, float]]:
    """[(i, j, MiB/s)] of the windows (fill_verify_sampling.window_ends)
    between the moves i and j."""
    return [(i, j, (moves[j][1] - moves[i][1]) / MIB / (moves[j][0] - moves[i][0]))
            for i, j in fill_verify_sampling.window_ends(moves, share, least_seconds=least_seconds)]


def phase_speeds(samples: Any, phase: str) -> List[Tuple[float, float]]:
    """[(offset, MiB/s)] over a phase: the speed over each of the sampler's
    windows between moves of the offset (SMOOTH_SHARE of the phase), at the
    window's middle."""
    moves = phase_moves(samples, phase)
    return [((moves[i][1] + moves[j][1]) / 2, speed)
            for i, j, speed in window_speeds(moves, SMOOTH_SHARE)]


def speed_drop(samples: Any, phase: str) -> Optional[Tuple[float, float, int]]:
    """(from MiB/s, to MiB/s, at offset) where a phase's speed falls by
    more than DROP_FACTOR between two windows that do not overlap, each of
    DROP_SHARE of the phase and DROP_SECONDS at least: the fastest window
    before the first such fall, the slowest after it, and the offset where
    the first slow window begins; or None."""
    moves = phase_moves(samples, phase)
    windows = window_speeds(moves, DROP_SHARE, DROP_SECONDS)
    top, seen = 0.0, 0
    found: Optional[Tuple[float, float, int]] = None
    for i, _, speed in windows:
        # The windows that ended by the time this one starts.
        while seen < len(windows) and moves[windows[seen][1]][0] <= moves[i][0]:
            top = max(top, windows[seen][2])
            seen += 1
        if found is None and top > 0 and speed * DROP_FACTOR < top:
            found = (top, speed, moves[i][1])
        elif found is not None and speed < found[1]:
            found = (found[0], speed, found[2])
    return found


def size_class(row: Row) -> Optional[str]:
    """The class a target's speed is compared within: its own size_class, or
    the host's tested size rounded to a power of two."""
    if row.get("size_class") not in (None, ""):
        return clean(row["size_class"])
    size = number(row.get("bytes_written")) or 0
    if size <= 0:
        return None
    return "%d MiB class" % (2 ** int(math.log2(max(size / MIB, 1))))


def outliers(rows: List[Row]) -> Dict[int, List[str]]:
    """{row index: [reason, ...]} for the targets whose speed stands out."""
    flagged: Dict[int, List[str]] = {}
    classes: Dict[str, List[int]] = {}
    for index, row in enumerate(rows):
        key = size_class(row)
        if key is not None:
            classes.setdefault(key, []).append(index)
    for key, members in classes.items():
        for field, name in (("write_mib_s", "write"), ("read_mib_s", "read")):
            speeds = [number(rows[i].get(field)) for i in members]
            known = [s for s in speeds if s is not None]
            if len(known) < 2:
                continue
            median = statistics.median(known)
            for i, speed in zip(members, speeds):
                if speed is not None and speed < SLOW_SHARE * median:
                    flagged.setdefault(i, []).append(
                        "%s speed %.1f MiB/s is below half the median %.1f MiB/s of the %s"
                        % (name, speed, median, key))
    for index, row in enumerate(rows):
        for phase, name, _ in PHASES:
            drop = speed_drop(row.get("samples"), phase)
            if drop:
                flagged.setdefault(index, []).append(
                    "%s speed drops from %.1f to %.1f MiB/s from %.0f MiB on"
                    % (name, drop[0], drop[1], drop[2] / MIB))
    return flagged


def plot_svg(row: Row, salt: int) -> Optional[str]:
    """An inline SVG of the target's speed over the offset per phase, or
    None without samples. Needs matplotlib (raises ImportError)."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot
    curves = [(name, colour, phase_speeds(row.get("samples"), phase))
              for phase, name, colour in PHASES]
    # A phase that passed in one window has no course to draw.
    curves = [curve for curve in curves if len({p[0] for p in curve[2]}) >= 2]
    if not curves:
        return None
    with matplotlib.rc_context({"svg.hashsalt": "fv%d" % salt, "svg.fonttype": "none",
                                "font.size": 9}):
        figure, axes = pyplot.subplots(figsize=(6.4, 2.4))
        for name, colour, points in curves:
            axes.plot([p[0] / MIB for p in points], [p[1] for p in points],
                      label=name, color=colour, linewidth=1.2)
        axes.set_xlabel("offset (MiB)")
        axes.set_ylabel("MiB/s")
        axes.set_ylim(bottom=0)
        axes.grid(True, linewidth=0.3)
        axes.legend(loc="lower right", fontsize=8)
        figure.tight_layout()
        out = io.StringIO()
        figure.savefig(out, format="svg", metadata={"Date": None})
        pyplot.close(figure)
    text = out.getvalue()
    return text[text.index("<svg"):]


def bdi(value: Any, kind: str = "") -> str:
    """Text from a host, escaped and isolated (<bdi>): a right-to-left mark
    in a host name or a path turns only its own text, never the text beside
    it."""
    return '<bdi%s>%s</bdi>' % (' class="%s"' % kind if kind else "", html.escape(clean(value)))


def cell(value: Any, sort: Any = None, kind: str = "") -> str:
    """A table cell, escaped and isolated, sorting by sort (or its text)."""
    text = clean(value)
    key = clean(sort) if sort is not None else text
    return '<td data-sort="%s"%s>%s</td>' % (html.escape(key), ' class="%s"' % kind if kind else "",
                                             bdi(text))


def first_bad_offset(row: Row) -> Optional[int]:
    """The offset of the first byte a FAIL found wrong, where it can be
    told: the tool's first differing byte (its chunk's offset, which the
    bytes verified end at, plus the byte's index in it), the end of what it
    wrote or read back before a write or a read failed, the first range the
    checker did not find as written, the bytes a probe found usable."""
    output = clean(row.get("output"))
    verified = number(row.get("bytes_verified"))
    if row.get("mode") == "check" and isinstance(row.get("check"), dict):
        ranges = row["check"].get("ranges")
        offsets = [number(r.get("offset")) for r in ranges if isinstance(r, dict) and r.get("class") != "ok"] \
            if isinstance(ranges, list) else []
        known = [int(o) for o in offsets if o is not None]
        return min(known) if known else None
    if row.get("mode") == "probe":
        usable = number(row.get("usable_bytes"))
        return None if usable is None else int(usable)
    for line in output.split("\n"):
        if " ReadBack 0x" in line and " index " in line and verified is not None:
            index = line.rsplit(" index ", 1)[1].strip()
            if index.isdigit():
                return int(verified) + int(index)
    written = number(row.get("bytes_written"))
    if any(text.decode() in output for text in fill_verify_sampling.WRITE_FAILED) and written is not None:
        return int(written)
    if row.get("counts_exact") and verified is not None and written and verified < written:
        return int(verified)
    return None


def fail_reason(row: Row) -> str:
    """Why a FAIL failed, as one line: its reason, else what the checker or
    the probe found, else the tool's last words before RESULT:FAIL."""
    if row.get("reason"):
        return clean(row["reason"])
    if row.get("mode") in ("check", "probe"):
        return detail_text(row) or "the %s found the storage failed" % (
            "checker" if row.get("mode") == "check" else "probe")
    lines = [line.strip() for line in clean(row.get("output")).split("\n")
             if line.strip() and line.strip() != "RESULT:FAIL"]
    return lines[-1] if lines else "RESULT:FAIL"


def speed_text(value: Any) -> str:
    speed = number(value)
    return "" if speed is None else "%.1f" % speed


def window_text(window: Any) -> str:
    if not isinstance(window, dict) or number(window.get("mib_s")) is None:
        return ""
    return "%.1f MiB/s at %d MiB" % (window["mib_s"], (number(window.get("offset")) or 0) // MIB)


def detail_text(row: Row) -> str:
    """What the checker or the probe found, as one line."""
    parts = []
    check = row.get("check")
    if isinstance(check, dict):
        # fill_verify_check --json: the bytes of each class found, and the
        # capacity the storage really has where it could tell.
        if isinstance(check.get("classes"), dict):
            found = ["%s %s" % (name, count) for name, count in check["classes"].items()
                     if count]
            parts.append("classes: " + (", ".join(found) or "none"))
        for key in ("capacity", "bytes_checked"):
            if check.get(key) is not None:
                parts.append("%s %s" % (key, check[key]))
    probe = row.get("probe")
    if isinstance(probe, dict):
        # fill_verify_probe --json: what kind of drive, and how much of what
        # it claims it keeps.
        if probe.get("kind") is not None:
            parts.append("probe: %s" % probe["kind"])
        for key in ("usable_bytes", "claimed_bytes"):
            if key in probe:
                parts.append("%s %s" % (key, probe[key]))
    if row.get("journal"):
        parts.append("journal left: %s" % row["journal"])
    return "; ".join(parts)


SCRIPT = """
window.addEventListener('error', function (event) {
  var list = document.getElementById('script-errors');
  var item = document.createElement('li');
  item.textContent = String(event.message);
  list.appendChild(item);
});
document.querySelectorAll('table.sortable th').forEach(function (header) {
  header.addEventListener('click', function () {
    var column = header.cellIndex;
    var table = header.closest('table');
    var body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    var up = header.getAttribute('aria-sort') !== 'ascending';
    table.querySelectorAll('th').forEach(function (h) { h.removeAttribute('aria-sort'); });
    header.setAttribute('aria-sort', up ? 'ascending' : 'descending');
    var numeric = header.classList.contains('number');
    rows.sort(function (a, b) {
      var x = a.cells[column].dataset.sort, y = b.cells[column].dataset.sort;
      var order;
      if (numeric) {
        x = x === '' ? -Infinity : Number(x);
        y = y === '' ? -Infinity : Number(y);
        order = x < y ? -1 : x > y ? 1 : 0;
      } else {
        order = x.localeCompare(y);
      }
      return up ? order : -order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
document.body.dataset.ready = 'yes';
"""

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
table#targets { font-size: 12px; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
th { background: #eee; cursor: pointer; }
td.PASS, span.PASS { background: #d4f4d4; }
td.FAIL, span.FAIL { background: #f8d0d0; }
td.ERROR, span.ERROR { background: #f8e8b0; }
td.WARN, span.WARN, span.smart-warn { background: #fbd9a6; }
span.smart-fail { background: #f8d0d0; }
span.smart-ok { background: #d4f4d4; }
span.smart-none { background: #e4e4e4; }
section.drive { border-top: 1px solid #ccc; margin-top: 0.5em; }
span.count { padding: 0.2em 0.8em; margin-right: 0.5em; font-weight: bold; }
pre { background: #f6f6f6; padding: 0.5em; white-space: pre-wrap; word-break: break-all; }
section.target { border-top: 1px solid #ccc; margin-top: 1em; }
.outlier { color: #a00; }
/* Text from the hosts wraps anywhere, and a long one scrolls in its cell:
   a path of thousands of characters keeps the columns beside it on the
   screen, and all of its text. */
td.text bdi, #problems bdi, #outliers bdi, h3 bdi { overflow-wrap: anywhere; }
td.text bdi { display: block; max-width: 24em; max-height: 6em; overflow: auto; }
#problems li, #outliers li { margin: 0.2em 0; }
#problems bdi.path, #outliers bdi.path { display: inline-block; max-width: 48em; max-height: 3em;
  overflow: auto; vertical-align: bottom; }
span.SLOW { background: #f0d8f8; }
"""


def fleet_view(rows: List[Row], flagged: Dict[int, List[str]]) -> List[str]:
    """The top of the page: every FAIL, then every ERROR (and a run stopped
    or only planned), each with its reason and, for a FAIL, the first bad
    offset; then the targets whose speed stands out."""
    e = html.escape
    out = []
    order = ("FAIL", "ERROR")
    bad = [(index, row) for index, row in enumerate(rows) if row.get("result") != "PASS"]
    bad.sort(key=lambda item: (order.index(item[1].get("result")) if item[1].get("result") in order
                               else len(order), item[0]))
    if bad:
        out.append('<ol id="problems">\n')
        for index, row in bad:
            result = clean(row.get("result"))
            why = fail_reason(row) if result == "FAIL" else clean(row.get("reason")) or "no reason given"
            offset = first_bad_offset(row) if result == "FAIL" else None
            where = "" if offset is None else (
                '; first bad offset <span class="offset" data-offset="%d">%d (%s MiB)</span>'
                % (offset, offset, ("%.3f" % (offset / MIB)).rstrip("0").rstrip(".")))
            out.append('<li class="problem" data-result="%s" data-target="%d"><span class="count %s">%s</span> '
                       '<a href="#target-%d">%s %s</a>: %s%s</li>\n'
                       % (e(result), index, e(result), e(result), index, bdi(row.get("host"), "host"),
                          bdi(row.get("path"), "path"), bdi(why, "why"), where))
        out.append("</ol>\n")
    else:
        out.append('<p id="problems">Every target passed.</p>\n')
    if flagged:
        out.append('<ul id="outliers">\n')
        for index in sorted(flagged):
            row = rows[index]
            out.append('<li class="outlier" data-result="%s" data-target="%d"><span class="count SLOW">SLOW'
                       '</span> <a href="#target-%d">%s %s</a>: %s</li>\n' % (e(clean(row.get("result"))), index, index,
                                      bdi(row.get("host"), "host"), bdi(row.get("path"), "path"),
                                      e("; ".join(flagged[index]))))
        out.append("</ul>\n")
    else:
        out.append('<p id="outliers">No target stands out: every speed is within half of its '
                   "class's median and falls by no more than %gx within a phase.</p>\n"
                   % DROP_FACTOR)
    return out


def page(rows: List[Row], generated: str) -> str:
    """The whole report page as text."""
    flagged = outliers(rows)
    plots, no_plots = {}, None
    try:
        for index, row in enumerate(rows):
            svg = plot_svg(row, index)
            if svg:
                plots[index] = svg
    except ImportError as error:
        no_plots = "No plots: matplotlib is not installed on the controller (%s)." % error
    counts = {verdict: sum(1 for row in rows if row.get("result") == verdict)
              for verdict in VERDICTS}
    hosts: Dict[str, Dict[str, int]] = {}
    for row in rows:
        hosts.setdefault(clean(row.get("host")), {v: 0 for v in VERDICTS})
        if row.get("result") in VERDICTS:
            hosts[clean(row.get("host"))][row["result"]] += 1
    versions = sorted({clean(row.get("tool_version")) for row in rows if row.get("tool_version")})
    e = html.escape
    out = ['<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
           '<title>fill_verify fleet report</title>\n'
           '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; '
           'style-src \'unsafe-inline\'; script-src \'unsafe-inline\'; img-src data:">\n',
           "<style>%s</style>\n</head>\n<body>\n" % STYLE,
           "<h1>fill_verify fleet report</h1>\n",
           "<p>Written %s for %d targets on %d hosts%s.</p>\n"
           % (e(generated), len(rows), len(hosts),
              "; tool version " + e(", ".join(versions)) if versions else ""),
           '<ul id="script-errors"></ul>\n<h2>Summary</h2>\n<p id="verdicts">']
    for verdict in VERDICTS:
        out.append('<span class="count %s" id="count-%s" data-count="%d">%s %d</span>'
                   % (verdict, verdict, counts[verdict], verdict, counts[verdict]))
    out.append("</p>\n<h2>Fleet view</h2>\n")
    out.extend(fleet_view(rows, flagged))
    out.append("<h2>Hosts</h2>\n<table id=\"hosts\" class=\"sortable\"><thead><tr><th>host</th>"
               "<th class=\"number\">targets</th>%s</tr></thead><tbody>\n"
               % "".join('<th class="number">%s</th>' % v for v in VERDICTS))
    for host, tally in sorted(hosts.items()):
        out.append("<tr>%s%s%s</tr>\n" % (cell(host, kind="text"), cell(sum(tally.values())),
                                          "".join(cell(tally[v]) for v in VERDICTS)))
    out.append("</tbody></table>\n")
    out.append(smart_section(rows))
    headers = [("host", ""), ("path", ""), ("mode", ""), ("result", ""), ("reason", ""),
               ("MiB", "number"), ("bytes written", "number"), ("bytes verified", "number"),
               ("write MiB/s", "number"), ("read MiB/s", "number"),
               ("slowest write", "number"), ("slowest read", "number"),
               ("seconds", "number"), ("started", ""), ("checker / probe", ""), ("device", "")]
    out.append('<h2>Targets</h2>\n<table id="targets" class="sortable"><thead><tr>%s</tr></thead>'
               "<tbody>\n" % "".join('<th class="%s">%s</th>' % (kind, e(name))
                                     for name, kind in headers))
    for index, row in enumerate(rows):
        result = clean(row.get("result"))
        slowest = [number((row.get(key) or {}).get("mib_s")) if isinstance(row.get(key), dict)
                   else None for key in ("slowest_write", "slowest_read")]
        out.append('<tr class="target" id="row-%d" data-result="%s">' % (index, e(result)))
        out.append(cell(row.get("host"), kind="text"))
        out.append('<td class="text" data-sort="%s"><a href="#target-%d">%s</a></td>'
                   % (e(clean(row.get("path"))), index, bdi(row.get("path"))))
        out.append(cell(row.get("mode") or "write"))
        out.append('<td class="%s" data-sort="%s">%s</td>' % (e(result), e(result), e(result)))
        out.append(cell(row.get("reason"), kind="text"))
        for key in ("megabytes", "bytes_written", "bytes_verified"):
            value = number(row.get(key))
            out.append(cell("" if value is None else "%d" % value,
                            "" if value is None else value))
        for key in ("write_mib_s", "read_mib_s"):
            out.append(cell(speed_text(row.get(key)), number(row.get(key))))
        for key, value in zip(("slowest_write", "slowest_read"), slowest):
            out.append(cell(window_text(row.get(key)), value))
        out.append(cell(row.get("seconds"), number(row.get("seconds"))))
        out.append(cell(row.get("started")))
        out.append(cell(detail_text(row), kind="text"))
        # What holds the target: a file's device and file system type.
        out.append(cell(" ".join(clean(row.get(key)) for key in ("device", "file_system") if row.get(key)),
                        kind="text"))
        out.append("</tr>\n")
    out.append("</tbody></table>\n<h2>Speed over each target</h2>\n")
    if no_plots:
        out.append('<p id="no-plots">%s</p>\n' % e(no_plots))
    for index, row in enumerate(rows):
        result = clean(row.get("result"))
        out.append('<section class="target" id="target-%d">\n<h3><span class="count %s">%s</span> '
                   "%s %s</h3>\n" % (index, e(result), e(result), bdi(row.get("host"), "host"),
                                     bdi(row.get("path"), "path")))
        if index in flagged:
            out.append('<p class="outlier">%s</p>\n' % e("; ".join(flagged[index])))
        if index in plots:
            out.append('<div class="plot">%s</div>\n' % plots[index])
        elif not no_plots and row.get("mode") in ("check", "probe"):
            out.append('<p class="no-plot">No plot: the %s does not write a stream to sample.</p>\n'
                       % ("checker" if row.get("mode") == "check" else "probe"))
        elif not no_plots:
            out.append('<p class="no-plot">No plot: the run was too short to sample its speed over the offset.</p>\n')
        if result == "FAIL":
            out.append('<p>The tool\'s output:</p>\n<pre class="output">%s</pre>\n'
                       % e(clean(row.get("output"))))
        elif result == "ERROR":
            out.append('<p>Reason:</p>\n<pre class="reason">%s</pre>\n' % e(clean(row.get("reason"))))
        for key in ("check", "probe"):
            if isinstance(row.get(key), (dict, list)):
                out.append('<p>The %s\'s report:</p>\n<pre class="%s">%s</pre>\n'
                           % ("checker" if key == "check" else "probe", key,
                              e(clean(json.dumps(row[key], indent=1, sort_keys=True)))))
        out.append("</section>\n")
    out.append("<script>%s</script>\n</body>\n</html>\n" % SCRIPT)
    return "".join(out)


def smart_section(rows: List[Row]) -> str:
    """The drives' section: per target whose drive was asked for SMART, its
    verdict (ok, warn, fail, none), the reasons, the drive (device, model,
    serial, power-on hours) and the attributes the rules read that changed
    during the run, before -> after; the failing drives first, then those
    that warn, the sound ones and those without SMART."""
    e = html.escape
    asked = sorted(((index, row) for index, row in enumerate(rows) if row.get("smart") in SMART_ORDER),
                   key=lambda item: (SMART_ORDER.index(item[1]["smart"]), item[0]))
    out = ['<h2>Drives (SMART)</h2>\n<div id="drives">\n']
    if not asked:
        out.append('<p id="no-drives">No drive was asked for its SMART data.</p>\n')
    for index, row in asked:
        verdict = row["smart"]
        drive = [clean(row.get(key)) for key in ("smart_device", "model") if row.get(key)]
        if row.get("serial"):
            drive.append("serial " + clean(row["serial"]))
        hours = number(row.get("power_on_hours"))
        if hours is not None:
            drive.append("%d power-on hours" % hours)
        out.append('<section class="drive" id="drive-%d" data-smart="%s" data-host="%s" data-path="%s">\n'
                   '<h3><span class="count smart-%s">SMART %s</span> %s <a href="#target-%d">%s</a></h3>\n'
                   % (index, e(verdict), e(clean(row.get("host"))), e(clean(row.get("path"))), e(verdict),
                      e(verdict), e(clean(row.get("host"))), index, e(clean(row.get("path")))))
        out.append('<p class="drive-id">%s</p>\n' % e(", ".join(drive) or clean(row.get("smart_note"))))
        reasons = [part for part in clean(row.get("smart_reason")).split("; ") if part]
        if reasons:
            out.append('<ul class="smart-reasons">%s</ul>\n'
                       % "".join("<li>%s</li>" % e(reason) for reason in reasons))
        changes = [change for change in row.get("smart_changes") or [] if isinstance(change, dict)]
        if changes:
            out.append('<table class="changes"><thead><tr><th>attribute</th><th class="number">before'
                       '</th><th class="number">after</th></tr></thead><tbody>\n')
            for change in changes:
                out.append('<tr class="change" data-key="%s"><td>%s</td><td>%s</td><td>%s</td></tr>\n' % (
                    e(clean(change.get("key"))), e(clean(change.get("title"))),
                    e("not reported" if change.get("before") is None else clean(change["before"])),
                    e("not reported" if change.get("after") is None else clean(change["after"]))))
            out.append("</tbody></table>\n")
        elif verdict != "none":
            out.append('<p class="no-changes">No attribute the rules read changed during the run.</p>\n')
        out.append("</section>\n")
    out.append("</div>\n")
    return "".join(out)


def smart_prometheus(rows: List[Row]) -> str:
    """The SMART series (fill_verify_smart.prometheus_text) of the drives
    of the rows that have a SMART verdict, labelled by device, serial and
    target; "" without the SMART rules beside this script."""
    if smart_rules is None:
        return ""
    drives = []
    for row in rows:
        if row.get("smart") in SMART_ORDER:
            drives.append((smart_rules.summary_from_dict(row.get("smart_after")),
                           smart_rules.Verdict(row["smart"], (), ()), {"target": clean(row.get("path"))}))
    return str(smart_rules.prometheus_text(drives))


def write_atomically(path: str, text: str, mode: int = 0o644) -> None:
    """Writes text to path through a temporary file in the same folder, so
    that a reader sees the old file or the new one, never half of one."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".%s." % os.path.basename(path))
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def label_value(value: Any) -> str:
    """A label value as the exposition format quotes it."""
    return clean(value).replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


# The verdicts in the order one stands for several rows of the same
# series: the worst first (a false PASS is the worst a report can say).
SEVERITY = ("FAIL", "ERROR")


def series_rows(rows: List[Row]) -> List[Tuple[str, Row]]:
    """[(labels, row)]: one row per distinct label set (target and mode),
    in the order of first appearance. A target listed twice (both refused,
    or written through two names that read the same) is one series, not a
    second set that node_exporter would reject: of its rows the one with
    the worst verdict speaks, of those the last to finish."""
    chosen: Dict[str, Row] = {}
    order: List[str] = []

    def rank(row: Row) -> Tuple[int, str]:
        result = row.get("result")
        worst = len(SEVERITY) - SEVERITY.index(result) if result in SEVERITY else 0
        return worst, str(row.get("finished") or "")

    for row in rows:
        labels = 'target="%s",mode="%s"' % (label_value(row.get("path")),
                                            label_value(row.get("mode") or "write"))
        if labels not in chosen:
            order.append(labels)
            chosen[labels] = row
        elif rank(row) > rank(chosen[labels]):
            chosen[labels] = row
    return [(labels, chosen[labels]) for labels in order]


def prometheus_text(rows: List[Row]) -> str:
    """The node_exporter textfile for these targets: each metric once, each
    series (a target and its mode) once; a target that never ran (refused,
    or its host unreachable) has no last_run_timestamp."""
    metrics = (
        ("fill_verify_result", "The last run's verdict on the target: 1 for the one it had.",
         None),
        ("fill_verify_bytes_written", "Bytes the last run wrote to the target.", "bytes_written"),
        ("fill_verify_bytes_verified", "Bytes the last run read back and found as written.",
         "bytes_verified"),
        ("fill_verify_write_bytes_per_second", "The last run's write speed.", "write_mib_s"),
        ("fill_verify_read_bytes_per_second", "The last run's read-back speed.", "read_mib_s"),
        ("fill_verify_claimed_bytes", "Bytes the target claims, as the last probe found.",
         "claimed_bytes"),
        ("fill_verify_usable_bytes", "Bytes of the target that keep their data, as the last "
         "probe found.", "usable_bytes"),
        ("fill_verify_last_run_timestamp_seconds", "When the last run ended (Unix time); "
         "none for a target that never ran.", "finished"),
    )
    series = series_rows(rows)
    out = []
    for name, text, key in metrics:
        out.append("# HELP %s %s\n# TYPE %s gauge\n" % (name, text, name))
        for target, row in series:
            if key is None:
                for verdict in VERDICTS:
                    out.append('%s{%s,result="%s"} %d\n'
                               % (name, target, verdict, row.get("result") == verdict))
                continue
            value = row.get(key)
            if key == "finished":
                value = timestamp(value)
            elif key.endswith("_mib_s"):
                speed = number(value)
                value = None if speed is None else speed * MIB
            value = number(value)
            if value is not None:
                out.append("%s{%s} %s\n" % (name, target, repr(float(value))
                                            if value != int(value) else int(value)))
    out.append(smart_prometheus(rows))
    return "".join(out)


def timestamp(text: Any) -> Optional[float]:
    """Unix time of an ISO 8601 UTC text as the runner writes it, or None."""
    try:
        moment = datetime.datetime.strptime(str(text), "%Y-%m-%dT%H:%M:%S.%fZ")
        return moment.replace(tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return None


def write_prometheus(path: str, rows: List[Row]) -> None:
    """Writes the node_exporter textfile for rows to path, atomically."""
    write_atomically(path, prometheus_text(rows))


def read_rows(path: str) -> List[Row]:
    with open(path, encoding="utf-8") as source:
        rows = json.load(source)
    if not isinstance(rows, list) or not all(isinstance(row, dict) for row in rows):
        raise ValueError("%s: not a JSON list of objects" % path)
    return rows


def main(argv: List[str]) -> int:
    try:
        if len(argv) == 4 and argv[1] == "html":
            generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%SZ")
            write_atomically(argv[3], page(read_rows(argv[2]), generated))
            return 0
        if len(argv) in (4, 5) and argv[1] == "prom":
            rows = read_rows(argv[2])
            if len(argv) == 5:
                rows = [row for row in rows if row.get("host") == argv[4]]
            write_prometheus(argv[3], rows)
            return 0
    except (OSError, ValueError) as error:
        print("fill_verify_report: %s" % error, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
