"""The role's variables for one host, read into their types once: "false",
"no" and "0" as text are false, " 3600 " is 3600; a value that is neither is
a problem named in the host's ERROR row, never a failed host.

read(value, names) takes a function that gives a variable's value (already
templated: the user's own settings) and the names of the fill_verify_*
variables set for the host, and returns settings (each boolean and number
by its name without the prefix, and mode, prometheus_dir and work_dir), host_error
(why nothing may run on the host, or ""), rows (the host's targets as
{path, megabytes, mode}), refused (per row, why it may not run, or "") and
warnings. Only the standard library.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple

LARGEST_MEGABYTES = 2147483647
BOOLEANS = ("fill_verify_allow_block_devices", "fill_verify_allow_system_fill",
            "fill_verify_keep_files", "fill_verify_become", "fill_verify_stop",
            "fill_verify_install_smartmontools", "fill_verify_fail_on_warn")
POSITIVE = ("fill_verify_timeout", "fill_verify_poll_interval", "fill_verify_poll_retries")
# Every variable of the role a user may set (fill_verify_results is the
# role's answer); any other fill_verify_* variable is named in a warning.
SETTINGS = set(BOOLEANS + POSITIVE) | {
    "fill_verify_targets", "fill_verify_release_dir", "fill_verify_report_dir",
    "fill_verify_work_dir", "fill_verify_polls_per_round", "fill_verify_mode",
    "fill_verify_prometheus_dir", "fill_verify_smartctl"}
KNOWN = SETTINGS | {"fill_verify_results"}
# What a run does to a target: write and read back, only check what an
# earlier write left (fill_verify_check), or probe a block device
# (fill_verify_probe).
MODES = ("write", "check", "probe")
# The texts Ansible reads as booleans (ansible.module_utils.parsing.convert_bool).
TRUE_TEXTS = frozenset(("y", "yes", "on", "1", "true", "t"))
FALSE_TEXTS = frozenset(("n", "no", "off", "0", "false", "f"))
DIGITS = re.compile(r"[0-9]+\Z")


def to_bool(name: str, value: Any) -> Tuple[Optional[bool], Optional[str]]:
    """Returns (value as a bool, None) or (None, why it is not one)."""
    if isinstance(value, bool):
        return value, None
    text = value if isinstance(value, str) else str(value) if isinstance(value, int) else None
    if text is not None:
        if text.strip().lower() in TRUE_TEXTS:
            return True, None
        if text.strip().lower() in FALSE_TEXTS:
            return False, None
    return None, "%s must be true or false, not %r" % (name, value)


def to_count(name: str, value: Any, least: int) -> Tuple[Optional[int], Optional[str]]:
    """Returns (value as an int >= least, None) or (None, why it is not one)."""
    number = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, str) and DIGITS.match(value.strip()):
        number = int(value.strip())
    if number is None or number < least:
        return None, "%s must be a whole number of at least %d, not %r" % (name, least, value)
    return number, None


def target_problem(index: int, target: Dict[str, Any], mode: str) -> Tuple[str, Any, str, str]:
    """Returns (path, megabytes, mode, why the target may not run or "")."""
    path, megabytes = target["path"], target["megabytes"]
    mode = target.get("mode", mode)
    if mode not in MODES:
        return str(path), megabytes, str(mode), "refused: %s: mode must be one of %s, not %r" % (
            path, ", ".join(MODES), mode)
    path, megabytes, why = target_shape(index, path, megabytes)
    return path, megabytes, mode, why


def target_shape(index: int, path: Any, megabytes: Any) -> Tuple[str, Any, str]:
    """Returns (path, megabytes as a number where it is one, why the target
    may not run or "")."""
    if not isinstance(path, str) or not path:
        return "" if path is None else str(path), megabytes, \
            "refused: target %d has an empty path or one that is not text" % (index + 1)
    if not path.startswith("/"):
        return path, megabytes, ("refused: %s is a relative path; it would name a file in the remote "
                                 "user's home: give the full path" % path)
    number, why = to_count("megabytes", megabytes, 0)
    if why:
        return path, megabytes, "refused: %s: %s (0 fills the file system)" % (path, why)
    return path, number, ""


def read_task_vars(template: Callable[[Any], Any], given: Mapping[str, Any]) -> Dict[str, Any]:
    """read() over a task's variables, each templated as it is asked for."""
    return read(lambda name, default: template(given.get(name, default)), list(given),
                str(given.get("inventory_hostname")))


def read(value: Callable[[str, Any], Any], names: Iterable[str], host: str = "") -> Dict[str, Any]:
    """The host's settings, rows and problems (see the top of this file)."""
    settings: Dict[str, Any] = {}
    problems: List[str] = []
    warnings: List[str] = []
    for name in BOOLEANS:
        settings[name[len("fill_verify_"):]], why = to_bool(name, value(name, False))
        if why:
            problems.append(why)
    for name in POSITIVE:
        settings[name[len("fill_verify_"):]], why = to_count(name, value(name, None), 1)
        if why:
            problems.append(why)
    settings["mode"] = value("fill_verify_mode", "write")
    if settings["mode"] not in MODES:
        problems.append("fill_verify_mode must be one of %s, not %r" % (", ".join(MODES), settings["mode"]))
    prometheus_dir = value("fill_verify_prometheus_dir", "")
    settings["prometheus_dir"] = prometheus_dir or ""
    if prometheus_dir and not (isinstance(prometheus_dir, str) and prometheus_dir.startswith("/")):
        problems.append("fill_verify_prometheus_dir must be a full path, not %r" % (prometheus_dir,))
    # The program that asks each drive for its SMART data: a name the
    # host's PATH finds, or a full path; "" asks none.
    smartctl = value("fill_verify_smartctl", "smartctl")
    settings["smartctl"] = smartctl if isinstance(smartctl, str) else ""
    if not isinstance(smartctl, str) or "\0" in smartctl or (
            "/" in smartctl and not smartctl.startswith("/")):
        problems.append("fill_verify_smartctl must be a program's name or full path, not %r"
                        % (smartctl,))
    work_dir = value("fill_verify_work_dir", "/var/lib/fill_verify")
    settings["work_dir"] = work_dir
    if not (isinstance(work_dir, str) and work_dir.startswith("/")):
        # Nothing expands ~ or a relative path on the host: a folder named
        # "~" would be made in the remote user's home.
        problems.append("fill_verify_work_dir must be a full path, not %r: ~ and relative paths are "
                        "taken literally" % (work_dir,))
    unknown = sorted(name for name in names
                     if name.startswith("fill_verify_") and not name.startswith("fill_verify__")
                     and name not in KNOWN)
    if unknown:
        warnings.append("unknown variables for the fill_verify role on %s (misspelled?): %s"
                        % (host, ", ".join(unknown)))
    rows: List[Dict[str, Any]] = []
    refused: List[str] = []
    targets = value("fill_verify_targets", None)
    shape = None
    if targets is None or (isinstance(targets, list) and not targets):
        shape = "no fill_verify_targets for this host: nothing to test"
        if unknown:
            shape += " (set here: %s)" % ", ".join(unknown)
    elif not isinstance(targets, list):
        shape = "fill_verify_targets is not a list of {path, megabytes} mappings: %r" % (targets,)
    else:
        for index, target in enumerate(targets):
            if not isinstance(target, dict) or sorted(set(target) - {"mode"}) != ["megabytes", "path"]:
                shape = ("fill_verify_targets is not a list of {path, megabytes} mappings: target %d is %r"
                         % (index + 1, target))
                break
    if shape or not isinstance(targets, list):
        # One row for the host: its targets cannot be told apart.
        problems.insert(0, shape or "")
        rows, refused = [{"path": "", "megabytes": None, "mode": settings["mode"]}], [""]
    else:
        for index, target in enumerate(targets):
            path, megabytes, mode, why = target_problem(index, target, settings["mode"])
            rows.append({"path": path, "megabytes": megabytes, "mode": mode})
            refused.append(why)
        seen: Dict[str, List[int]] = {}
        for index, row in enumerate(rows):
            seen.setdefault(row["path"], []).append(index)
        for path, indexes in seen.items():
            if len(indexes) > 1:
                for index in indexes:
                    refused[index] = refused[index] or (
                        "refused: %s is listed %d times for this host" % (path, len(indexes)))
    return {"settings": settings, "host_error": "; ".join(problems), "rows": rows,
            "refused": refused, "warnings": warnings}
