#!/usr/bin/env python3
"""Runs fill_verify on every target of a host at once, in one process that
owns the tools and the run's state; the play asks it how the run stands.

preflight < CONFIG
    Prints, as JSON, why each target may not run (null where it may), and
    writes nothing.
start < CONFIG
    The same checks, then starts a runner in the background that runs the
    tool on every target that may run, each in its own process group under
    timeout(1), and prints {"run_dir": ..., "runner_pid": ..., "journals":
    [...]} (per target, where its probe keeps its journal, or null). The limit
    holds when the runner dies. A target that another live run is testing
    is refused with that run's pid.
status RUN_DIR WAIT
    Waits at most WAIT seconds for the run to end and prints
    {"ended": ..., "progress": [...], "results": [...]}: a report per target
    that has ended, all of them once the run has ended or its runner has died.
cleanup RUN_DIR
    Removes the run's folder once its results are fetched.
stop WORK_DIR
    Stops every live run on the host (any play's) and prints what it stopped.

CONFIG is a JSON object read from standard input, so that no shell or
variable expansion touches a path: binary, checker, prober, smartctl (the
program that asks a drive for its SMART data before and after its target's
run; "" for none), work_dir (a full path), timeout, allow_block_devices,
allow_system_fill, keep_files, fstab (optional: the mount table to read
instead of /etc/fstab) and targets (a
list of {"path", "megabytes", "mode"}; mode "write" runs the tool, "check"
runs fill_verify_check --json on what an earlier write left, and its report
goes into the result as "check"; "probe" runs fill_verify_probe --json on a
block device, with its undo journal in WORK_DIR/journals, and its report
goes into the result as "probe", with claimed_bytes, usable_bytes and
probe_kind). A report is a row of fill_verify_row (its verdicts are
decided there): path, megabytes, mode, result (PASS, FAIL or ERROR),
exit_status, started, finished, seconds, output, reason and tool_version
(what the program that ran, the tool, the checker or the probe, prints for
--version), and the figures of fill_verify_sampling.summary: bytes written
and verified, the speeds of the write and the read-back, their slowest
windows and the samples for a plot. A probe that could not write its
blocks back leaves its journal: its report names it as "journal", and its
reason gives the command that writes the blocks back. A report names what
holds its target as device and file_system.

A target is refused when it names the same file or device as another one
(through a symlink or a bind mount), when its folder is a mount point of
the fstab that is not mounted, when it would leave the file system of /,
/var, /usr, /home or the work folder with less than 5 % of its size or
1 GiB free (fill mode always would) without allow_system_fill, and in check
mode when the runner removed its file after a fill-mode PASS. The run's
state and the tools' outputs are written into blocks written ahead, so a
target that fills the work folder's file system cannot lose a verdict.

Only the Python standard library: the play copies this file to the host,
with fill_verify_row.py beside it (and fill_verify_sampling.py and
fill_verify_smart.py for start).
"""

from __future__ import annotations

import dataclasses
import datetime
import errno
import fcntl
import hashlib
import json
import os
import re
import shlex
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from types import ModuleType
from typing import Any, Dict, List, Optional, Tuple, cast

# The row module and the sampler sit beside the runner; the preflight has
# no sampler beside it, and needs it not.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fill_verify_row  # noqa: E402

sampler: Optional[ModuleType]
try:
    import fill_verify_sampling as sampler
except ImportError:
    sampler = None
# The SMART rules, beside the runner for start (smart_before, smart_after).
smart: Optional[ModuleType]
try:
    import fill_verify_smart as smart
except ImportError:
    smart = None

Config = Dict[str, Any]
Entry = Dict[str, Any]

MIB = 1048576
# Seconds past the time limit before the runner gives up a tool that does
# not die (storage that does not answer).
HANG_GRACE = 30
# Seconds a first look at a target may take before it counts as not answering.
LOOK_LIMIT = 30
# Seconds a tool has after the SIGTERM of its time limit before SIGKILL:
# a probe writes its blocks back first, up to 64 MiB of single blocks on a
# slow stick.
KILL_GRACE = {"probe": 300}
KILL_GRACE_OTHER = 10
GIB = 1024 * MIB
# Free space the run's state needs in the work folder: its two state files
# and each target's two output files, all written ahead (see write_json).
STATE_ROOM = 4 * MIB
# Bytes each of the state's two files is written to ahead, and each tool's
# output file: a state or an output that fits needs no new blocks later,
# when a target may have filled the work folder's file system.
STATE_BYTES = MIB
# Per state file, the lengths of its last two states (see write_json).
WRITTEN: Dict[str, List[int]] = {}
OUTPUT_BYTES = 64 * 1024
LOCK_DIRS = ("/run/lock/fill_verify",)
# The system's folders: a target may not leave the file system holding one
# of them (or the work folder) with less than SYSTEM_SHARE of its size or
# SYSTEM_BYTES free, unless fill_verify_allow_system_fill is set.
SYSTEM_FOLDERS = ("/", "/var", "/usr", "/home")
SYSTEM_SHARE = 0.05
SYSTEM_BYTES = GIB
# The mount table a target's folder is looked up in: a folder listed there
# but not mounted is the file system below it, not the drive.
FSTAB = "/etc/fstab"


def utc(seconds: float) -> str:
    """ISO 8601 UTC time of a time.time() value, to the millisecond."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


# Seconds smartctl may take to answer once (a drive that does not answer).
SMART_TIMEOUT = 120.0
# Keys of a run's entries that stay in the runner's memory.
UNSAVED = ("sampling", "watched", "smart")


def write_all(fd: int, data: bytes) -> None:
    """Writes data at offset 0 of fd, all of it."""
    done = 0
    while done < len(data):
        done += os.pwrite(fd, data[done:], done)


def write_json(path: str, data: Dict[str, Any]) -> bool:
    """Writes data to path atomically, so that a reader never sees half,
    into blocks written ahead: path and path.tmp are each STATE_BYTES (or
    more) of JSON padded with spaces, the new state goes into path.tmp in
    place and replaces path, whose file becomes the next path.tmp. A state
    that fits needs no free space, so a target that fills the work folder's
    file system cannot keep its verdict from being written. Returns whether
    it was written (on failure, the reason is in the runner's log)."""
    if "entries" in data:
        data = dict(data, entries=[{key: value for key, value in entry.items() if key not in UNSAVED}
                                   for entry in data["entries"]])
    text = json.dumps(data).encode("utf-8")
    spare, old = path + ".tmp", path + ".old"
    # The spare holds the state of two writes ago, then spaces: only that
    # much is covered again, not the whole file (a state a second must not
    # cost the work folder's disk STATE_BYTES a second).
    lengths = WRITTEN.setdefault(path, [0, 0])
    try:
        fd = os.open(spare, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            size = os.fstat(fd).st_size
            if len(text) > size:
                size = max(STATE_BYTES, 2 * len(text))
                write_all(fd, text + b" " * (size - len(text)))
            else:
                write_all(fd, text + b" " * max(0, lengths[0] - len(text)))
        finally:
            os.close(fd)
        lengths[:] = [lengths[1], len(text)]
        if os.path.lexists(old):
            os.unlink(old)
        if os.path.exists(path):
            try:
                os.link(path, old)
            except OSError:
                pass  # no hard links here: the next state takes new blocks
        os.replace(spare, path)
        if os.path.lexists(old):
            os.replace(old, spare)
    except OSError as error:
        print("could not write %s: %s" % (path, error.strerror), file=sys.stderr, flush=True)
        return False
    if not os.path.lexists(spare):
        # The first state (or one where hard links are not made): the next
        # one's blocks are written now, while there is room.
        try:
            fd = os.open(spare, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                write_all(fd, b" " * size)
            finally:
                os.close(fd)
        except OSError as error:
            print("could not write ahead %s: %s" % (spare, error.strerror), file=sys.stderr, flush=True)
    return True


def write_ahead(path: str, size: int) -> None:
    """Makes path a file of size zero bytes (blocks to write into later)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        write_all(fd, bytes(size))
    finally:
        os.close(fd)


def process_start(pid: int) -> Optional[int]:
    """The start time of process pid in clock ticks, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as source:
            return int(source.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def lock_dir(config: Config, create: bool = True) -> Optional[str]:
    """The host-wide folder of the targets' locks (None when it is missing
    and create is false)."""
    for folder in LOCK_DIRS + (os.path.join(config["work_dir"], "locks"),):
        if not create:
            if os.path.isdir(folder):
                return folder
            continue
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            return folder
        except OSError:
            continue
    return None


def lock_held(folder: str, path: str) -> Optional[str]:
    """Why the target may not run when a live run holds its lock, or None."""
    try:
        fd = os.open(lock_file(folder, path), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return None
    except OSError:
        return busy(folder, path)
    finally:
        os.close(fd)


def busy(folder: str, path: str) -> str:
    pid = holder(lock_file(folder, path)).get("runner_pid", "unknown")
    return ("refused: %s is under test by a running fill_verify run (pid %s); "
            "stop it with -e fill_verify_stop=true" % (path, pid))


def lock_file(folder: str, path: str) -> str:
    return os.path.join(folder, hashlib.sha256(identity(path).encode(
        "utf-8", "surrogateescape")).hexdigest() + ".lock")


def identity(path: str) -> str:
    """What path names, the same through a symlink or a bind mount, whether
    the file exists yet or not: a block device by its number, a file by its
    folder's device and inode and its name; the resolved path where its
    folder cannot be examined."""
    real = os.path.realpath(path)
    try:
        info = os.stat(real)
        if stat.S_ISBLK(info.st_mode):
            return "block %d:%d" % (os.major(info.st_rdev), os.minor(info.st_rdev))
    except OSError:
        pass
    try:
        folder = os.stat(os.path.dirname(real) or "/")
    except OSError:
        return "path " + real
    return "file %d:%d %s" % (folder.st_dev, folder.st_ino, os.path.basename(real))


def holder(lock_path: str) -> Dict[str, Any]:
    """What the lock file says about the run that holds it."""
    try:
        with open(lock_path, encoding="utf-8") as source:
            return json.load(source)
    except (OSError, ValueError):
        return {}


def take_lock(folder: str, path: str) -> Tuple[Optional[int], Optional[str]]:
    """Returns (fd, None) with the target's lock held, or (None, why not)."""
    lock_path = lock_file(folder, path)
    fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None, busy(folder, path)
    return fd, None


def journal_path(config: Config, path: str) -> str:
    """Where the probe of path keeps its undo journal on this host: the same
    place for every run, so that a journal an interrupted probe left stops
    the next one."""
    real = os.path.realpath(path)
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", os.path.basename(real)) or "device"
    digest = hashlib.sha256(real.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return os.path.join(config["work_dir"], "journals", "probe-%s-%s.journal" % (name, digest))


def kept_prober(config: Config) -> Optional[str]:
    """The newest copy of the probe a run kept beside the journals, or None."""
    folder = os.path.join(config["work_dir"], "journals")
    try:
        kept = [os.path.join(folder, name) for name in os.listdir(folder)
                if re.match(r"fill_verify_probe-[0-9a-f]{16}\Z", name)]
    except OSError:
        return None
    return max(kept, key=os.path.getmtime) if kept else None


def undo_advice(config: Config, journal: str) -> str:
    """The command, as a shell takes it, that writes a journal's blocks back."""
    prober = config.get("undo_prober") or config.get("prober") or kept_prober(config) or "fill_verify_probe"
    return "%s --undo %s" % (shlex.quote(prober), shlex.quote(journal))


def system_devices(config: Config) -> Dict[int, str]:
    """st_dev of the system's folders and the work folder, with their names."""
    devices: Dict[int, str] = {}
    for name in SYSTEM_FOLDERS + (config["work_dir"],):
        try:
            devices.setdefault(os.stat(existing_ancestor(name)).st_dev, name)
        except OSError:
            pass
    return devices


def existing_ancestor(path: str) -> str:
    """path, or its nearest ancestor that exists (the work folder may not yet)."""
    while not os.path.exists(path) and path not in ("/", ""):
        path = os.path.dirname(path)
    return path or "/"


def unescape_mount(text: str) -> str:
    r"""A path as the mount tables write it (\040 for a space, \011, \012,
    \134) in full."""
    return re.sub(r"\\([0-7]{3})", lambda match: chr(int(match[1], 8)), text)


def fstab_points(fstab: str) -> List[str]:
    """The mount points fstab lists (none when it cannot be read)."""
    try:
        with open(fstab, encoding="utf-8", errors="surrogateescape") as source:
            lines = source.read().splitlines()
    except OSError:
        return []
    points = []
    for line in lines:
        fields = line.split()
        if len(fields) >= 2 and not fields[0].startswith("#") and fields[1].startswith("/"):
            points.append(os.path.normpath(unescape_mount(fields[1])))
    return points


def unmounted_point(path: str, fstab: str) -> Optional[str]:
    """The folder holding path that fstab lists as a mount point but that is
    not mounted, or None: a file written there lands on the file system
    below, not on the drive meant."""
    points = set(fstab_points(fstab)) - {"/"}
    folder = os.path.dirname(os.path.realpath(path))
    while folder not in ("/", ""):
        if folder in points and os.path.isdir(folder) and not os.path.ismount(folder):
            return folder
        folder = os.path.dirname(folder)
    return None


def mounts() -> List[Tuple[str, str, str, str]]:
    """(major:minor, mount point, file system type, source) of every mount
    this process sees."""
    found = []
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as source:
            for line in source:
                head, _, tail = line.partition(" - ")
                fields, rest = head.split(), tail.split()
                if len(fields) >= 5 and len(rest) >= 2:
                    found.append((fields[2], unescape_mount(fields[4]), rest[0], unescape_mount(rest[1])))
    except OSError:
        pass
    return found


def place(path: str) -> Tuple[str, str]:
    """(device, file system type) of what holds path: a block device is its
    own device (its type ""); a file (or, for one that is missing, its
    nearest folder that exists) is on the mount of its device whose mount
    point holds it; ("", "") when unknown."""
    real = os.path.realpath(path)
    try:
        info = os.stat(existing_ancestor(real))
    except OSError:
        return "", ""
    if stat.S_ISBLK(info.st_mode):
        return real, ""
    number = "%d:%d" % (os.major(info.st_dev), os.minor(info.st_dev))
    best: Tuple[int, str, str] = (-1, "", "")
    for device, point, kind, source in mounts():
        inside = real == point or real.startswith(point.rstrip("/") + "/")
        if device == number and inside and len(point) > best[0]:
            best = (len(point), source, kind)
    return best[1], best[2]


def system_fill(path: str, megabytes: int, info: Optional[os.stat_result],
                devices: Dict[int, str]) -> Optional[str]:
    """Why writing megabytes (0: until full) to path would leave a system
    file system with less than SYSTEM_SHARE of its size or SYSTEM_BYTES
    free, or None."""
    if info is not None and stat.S_ISREG(info.st_mode):
        where = os.path.realpath(path)
    else:
        where = os.path.dirname(os.path.realpath(path)) or "/"
    try:
        device = os.stat(where).st_dev
        room = os.statvfs(where)
    except OSError:
        return None  # a missing folder: the tool says so
    if device not in devices:
        return None
    if megabytes == 0:
        return ("refused: fill mode on %s would fill the file system of %s; set "
                "fill_verify_allow_system_fill to true to allow it" % (path, devices[device]))
    # The file is written from its start over what it holds already.
    held = info.st_blocks * 512 if info is not None and stat.S_ISREG(info.st_mode) else 0
    left = room.f_bavail * room.f_frsize - max(0, megabytes * MIB - held)
    size = room.f_blocks * room.f_frsize
    if left < SYSTEM_SHARE * size or left < SYSTEM_BYTES:
        return ("refused: %d MiB on %s would leave the file system of %s with %s MiB free, less than "
                "%d %% of it or %d MiB; set fill_verify_allow_system_fill to true to allow it" % (
                    megabytes, path, devices[device], max(left, 0) // MIB, SYSTEM_SHARE * 100,
                    SYSTEM_BYTES // MIB))
    return None


def refusal(config: Config, target: Dict[str, Any], devices: Dict[int, str]) -> Optional[str]:
    """Returns why the target must not be run, or None."""
    path = target["path"]
    try:
        info = os.stat(path)
    except OSError:
        info = None  # missing or unreachable: the tool reports it
    if info is not None and stat.S_ISDIR(info.st_mode):
        return "refused: %s is a directory" % path
    block = info is not None and stat.S_ISBLK(info.st_mode)
    if not block and target.get("mode") != "probe":
        folder = unmounted_point(path, config.get("fstab", FSTAB))
        if folder is not None:
            return ("refused: %s is in %s, a mount point of %s that is not mounted: the run would test "
                    "the file system below it; mount it first" % (path, folder, config.get("fstab", FSTAB)))
    if target.get("mode") == "check":
        if info is None and os.path.lexists(removed_note(config, path)):
            return ("refused: %s was removed after its PASS in fill mode: set fill_verify_keep_files to "
                    "true to keep a fill-mode file for a check" % path)
        return None  # the checker only reads
    if target.get("mode") == "probe":
        return probe_refusal(config, target, info)
    if block and not config["allow_block_devices"]:
        return ("refused: %s is a block device; set fill_verify_allow_block_devices "
                "to true to overwrite it" % path)
    if not block and not config["allow_system_fill"]:
        return system_fill(path, target["megabytes"], info, devices)
    return None


def removed_note(config: Config, path: str) -> str:
    """Where the runner notes that it removed path's fill-mode file after its
    PASS, so that a later check of it says why it is gone."""
    return os.path.join(config["work_dir"], "removed", hashlib.sha256(identity(path).encode(
        "utf-8", "surrogateescape")).hexdigest())


def probe_refusal(config: Config, target: Dict[str, Any], info: Optional[os.stat_result]) -> Optional[str]:
    """Why the probe must not run on the target, or None."""
    path = target["path"]
    if info is not None and not stat.S_ISBLK(info.st_mode):
        return "refused: %s is not a block device: the probe probes block devices only" % path
    if info is not None and not config["allow_block_devices"]:
        return ("refused: %s is a block device; set fill_verify_allow_block_devices to true "
                "to probe it (the probe writes blocks and writes them back)" % path)
    journal = journal_path(config, path)
    if os.path.lexists(journal):
        return ("refused: an earlier probe of %s on this host was stopped and left its journal %s: "
                "run '%s' on the host first, which writes its blocks back" % (
                    path, journal, undo_advice(config, journal)))
    return None


def same_targets(config: Config, answers: List[Optional[str]]) -> None:
    """Refuses, in answers, every target that names the same file or device
    as another one not refused yet: through a symlink, a bind mount or
    another spelling, by identity() and by the device and inode of a file
    that exists."""
    groups: Dict[Any, List[int]] = {}
    for index, target in enumerate(config["targets"]):
        if answers[index]:
            continue
        keys: List[Any] = [identity(target["path"])]
        try:
            info = os.stat(target["path"])
            if stat.S_ISREG(info.st_mode):
                keys.append((info.st_dev, info.st_ino))
        except OSError:
            pass
        for key in keys:
            groups.setdefault(key, []).append(index)
    for indexes in groups.values():
        listed = sorted(set(indexes))
        if len(listed) < 2:
            continue
        for index in listed:
            others = [config["targets"][other]["path"] for other in listed if other != index]
            answers[index] = answers[index] or ("refused: %s is listed twice for this host: it is the "
                                                "same target as %s" % (config["targets"][index]["path"],
                                                                       ", ".join(others)))


def refusals(config: Config, probe_locks: bool = False,
             places: Optional[List[Tuple[str, str]]] = None) -> List[Optional[str]]:
    """Why each target may not run (None where it may); a look that hangs
    counts as a target that does not answer. places, when given, receives
    each target's (device, file system type) (see place)."""
    count = len(config["targets"])
    if not isinstance(config["work_dir"], str) or not config["work_dir"].startswith("/"):
        return ["refused: fill_verify_work_dir must be a full path, not %r" % (config["work_dir"],)] * count
    devices = system_devices(config)
    answers: List[Optional[str]] = [None] * count
    found: List[Tuple[str, str]] = [("", "")] * count
    done = [False] * count

    def look(index: int) -> None:
        answers[index] = refusal(config, config["targets"][index], devices)
        if not answers[index]:
            found[index] = place(config["targets"][index]["path"])
        done[index] = True

    threads = [threading.Thread(target=look, args=(i,), daemon=True) for i in range(len(answers))]
    for thread in threads:
        thread.start()
    deadline = time.time() + LOOK_LIMIT
    for index, thread in enumerate(threads):
        thread.join(max(0.0, deadline - time.time()))
        if not done[index]:
            answers[index] = "refused: %s does not answer" % config["targets"][index]["path"]
    same_targets(config, answers)
    if probe_locks:
        folder = lock_dir(config, create=False)
        for index, target in enumerate(config["targets"]):
            if not answers[index] and folder:
                answers[index] = lock_held(folder, target["path"])
    try:
        room = os.statvfs(existing_ancestor(config["work_dir"]))
        free = room.f_bavail * room.f_frsize
    except OSError as error:
        free, why = 0, error.strerror
    else:
        why = "%d KiB free" % (free // 1024)
    if free < max(STATE_ROOM, 2 * STATE_BYTES + 2 * OUTPUT_BYTES * count + MIB):
        answers = [answer or "refused: no room for the run's state in %s (%s)" % (config["work_dir"], why)
                   for answer in answers]
    if places is not None:
        places[:] = [where if done[index] else ("", "") for index, where in enumerate(found)]
    return answers


def block_bytes(path: str) -> Optional[int]:
    """The size of block device path in bytes, or None."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        return os.lseek(fd, 0, os.SEEK_END)
    except OSError:
        return None
    finally:
        os.close(fd)


def expected_total(path: str, megabytes: int) -> Optional[int]:
    """The bytes a run of the tool on path writes: the size it was given, a
    block device's size in fill mode, else the free space of the file
    system that holds path."""
    if megabytes:
        return megabytes * MIB
    try:
        if stat.S_ISBLK(os.stat(path).st_mode):
            return block_bytes(path)
    except OSError:
        pass
    return free_bytes(path)


def free_bytes(path: str) -> Optional[int]:
    try:
        room = os.statvfs(os.path.dirname(path) or "/")
        return room.f_bavail * room.f_frsize
    except OSError:
        return None


def tool_pid(timeout_pid: int) -> Optional[int]:
    """The tool's pid: the child of the timeout(1) process."""
    try:
        with open("/proc/%d/task/%d/children" % (timeout_pid, timeout_pid), encoding="ascii") as source:
            children = source.read().split()
        return int(children[0]) if children else None
    except (OSError, ValueError):
        return None


def io_counts(pid: int) -> Optional[Tuple[int, int]]:
    """(bytes written, bytes read) by process pid through write and read
    calls, or None: they count for files, block and character devices alike."""
    try:
        with open("/proc/%d/io" % pid, encoding="ascii") as source:
            fields = dict(line.split(":", 1) for line in source)
        return int(fields["wchar"]), int(fields["rchar"])
    except (OSError, KeyError, ValueError):
        return None


def sample(entry: Entry, now: float) -> None:
    """Updates a running target's progress: phase, MiB done, MiB/s, time left."""
    pid = entry.get("tool_pid") or tool_pid(entry["pid"])
    entry["tool_pid"] = pid
    seen = io_counts(pid) if pid else None
    if seen is None:
        entry["progress"] = "%s: starting" % entry["path"]
        return
    written, read = seen
    if entry.get("mode") == "probe":
        entry["progress"] = "%s: probing, %d MiB written, %d MiB read, %d s" % (
            entry["path"], written // MIB, read // MIB, now - entry["start"])
        return
    # The read-back reads what was written; the loader's few kilobytes of
    # reads come before.
    if entry["phase"] == "writing" and read >= MIB:
        entry["phase"], entry["phase_started"] = "reading back", now
    done = written if entry["phase"] == "writing" else read
    total = entry["total"]
    if entry["megabytes"] == 0:
        total = max(total or 0, written)
    elapsed = max(now - entry["phase_started"], 0.001)
    rate = done / elapsed
    text = "%s: %s %d" % (entry["path"], entry["phase"], done // MIB)
    text += " of %d MiB" % (total // MIB) if total else " MiB"
    text += ", %.1f MiB/s" % (rate / MIB)
    if total and rate > 0:
        left = max(total - done, 0) / rate
        if entry["phase"] == "writing":
            left += total / rate
        text += ", about %d s left" % left
    entry["progress"] = text


def read_output(run_dir: str, index: int, raw: bool = False, name: str = "out") -> Any:
    try:
        with open(os.path.join(run_dir, "%d.%s" % (index, name)), "rb") as source:
            output = source.read()
    except OSError:
        output = b""
    # The file was written ahead with zero bytes, which no output holds.
    output = output.rstrip(b"\0")
    return output if raw else output.decode("utf-8", "replace")


def note_left_journal(report: fill_verify_row.Row, journal: Optional[str], config: Config) -> None:
    """Makes the report of a probe that left its journal an ERROR that names
    the journal and the command that writes its blocks back."""
    if journal and os.path.lexists(journal):
        fill_verify_row.journal_left(report, journal, undo_advice(config, journal))


def program_problem(config: Config, program: str) -> str:
    """Why program may not run: it is not the file of the checksum this run
    copied it with (config's sums, by path), or "" when it is (or the run
    copied no programs)."""
    sums = config.get("sums") or {}
    if program not in sums:
        return ""
    digest = hashlib.sha256()
    try:
        with open(program, "rb") as source:
            for block in iter(lambda: source.read(MIB), b""):
                digest.update(block)
    except OSError as error:
        return "refused: %s cannot be read: %s" % (program, error.strerror)
    if digest.hexdigest() != sums[program]:
        return "refused: %s does not match the checksum it was copied with; not run" % program
    return ""


def tool_version(binary: str) -> str:
    """What the binary prints for --version, its sole argument: one line, or
    "" for a binary that does not know the option."""
    try:
        answer = subprocess.run([binary, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=10, check=False)
    except (OSError, subprocess.SubprocessError):
        return ""
    lines = answer.stdout.decode("utf-8", "replace").strip().splitlines()
    return lines[0].strip() if answer.returncode == 0 and len(lines) == 1 else ""


def start_watch(entry: Entry, pid: int, path: str, sample_it: bool = True) -> None:
    """Samples the run of process pid on path in a thread of its own (or,
    unsampled, waits for it there); the entry's "watched" event is set once
    pid has exited (still unreaped), and its "exited" is the time it was
    seen to exit, to the millisecond (the runner's loop, which reaps it,
    wakes once a second)."""
    entry["watched"] = threading.Event()
    entry["exited"] = None
    module = sampler
    entry["sampling"] = None if module is None or not sample_it else module.start(pid, path)

    def watch() -> None:
        try:
            if module is not None and entry["sampling"] is not None:
                module.watch(entry["sampling"])
            else:
                os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            pass  # reaped elsewhere: the runner's loop says so
        except Exception:  # pylint: disable=broad-except
            traceback.print_exc()
        entry["exited"] = time.time()
        entry["watched"].set()

    threading.Thread(target=watch, daemon=True).start()


def figures(entry: Entry, result: str, output: bytes, messages: bytes) -> Dict[str, Any]:
    """The sampler's figures of an ended run (output and messages: what the
    tool wrote on standard output and standard error), or {} without them."""
    if entry.get("sampling") is None or sampler is None:
        return {}
    try:
        return sampler.summary(entry["sampling"], result, output, messages)
    except Exception:  # pylint: disable=broad-except
        traceback.print_exc()
        return {}


def smart_before(config: Config, answers: List[Optional[str]]) -> List[Optional[Dict[str, Any]]]:
    """Asks smartctl (config's "smartctl": a program, "" for none) about the
    drive under each target that may run, before any tool starts: each
    drive once, the drives at once, within SMART_TIMEOUT (start waits that
    long for the runner's state). Per target: {"device", "note", "before":
    (Summary, output)}, or None where SMART is not asked."""
    program = config.get("smartctl") or ""
    asked: List[Optional[Dict[str, Any]]] = [None] * len(answers)
    if smart is None or not program:
        return asked
    module = smart
    answered: Dict[str, Any] = {}

    def ask(device: str) -> None:
        answered[device] = module.ask(device, program, SMART_TIMEOUT)

    threads = {}
    for index, target in enumerate(config["targets"]):
        if answers[index]:
            continue
        choice = module.device_for(target["path"])
        asked[index] = {"device": choice.device, "note": choice.note}
        if choice.device is not None and choice.device not in threads:
            threads[choice.device] = threading.Thread(target=ask, args=(choice.device,), daemon=True)
            threads[choice.device].start()
    for device, thread in threads.items():
        thread.join(SMART_TIMEOUT + 10)
    for drive in asked:
        if drive is not None:
            drive["before"] = answered.get(drive["device"]) or (
                module.Summary(no_smart=drive["note"] if drive["device"] is None else
                               "%s did not answer about %s" % (program, drive["device"])), b"")
    return asked


def smart_after(config: Config, entry: Entry) -> None:
    """Asks smartctl about the drive of an ended run again, and puts both
    answers and the verdict of the SMART rules into its report
    (fill_verify_row.smart_verdict: a PASS on a drive whose SMART fails is
    FAIL, on one that warns WARN)."""
    drive = entry.get("smart")
    if smart is None or drive is None:
        return
    try:
        before, before_output = drive["before"]
        if drive["device"] is None:
            after, after_output = before, b""
        else:
            after, after_output = smart.ask(drive["device"], config["smartctl"], SMART_TIMEOUT)
        verdict = smart.judge(before, after)
        fields = smart.row_fields(before, after, verdict)
        fields.update({
            "smart_device": drive["device"], "smart_note": drive["note"],
            "smart_before": dataclasses.asdict(before), "smart_after": dataclasses.asdict(after),
            "smart_changes": [dataclasses.asdict(change) for change in verdict.changes],
            "smart_output": {"before": before_output.decode("utf-8", "replace"),
                             "after": after_output.decode("utf-8", "replace")}})
    except Exception as error:  # pylint: disable=broad-except
        traceback.print_exc()
        fields = {"smart": "none", "smart_reason": "no SMART: the runner could not ask: %s" % error}
    fill_verify_row.smart_verdict(entry["report"], fields)


def supervise(run_dir: str, config: Config, answers: List[Optional[str]], locks: List[int]) -> None:
    """The runner: starts the tools, samples them, records their verdicts."""
    state_path = os.path.join(run_dir, "state.json")
    timeout = config["timeout"]
    entries = []
    running = {}
    # Every Popen stays referenced until the run ends: a Popen that is
    # dropped reaps its process if it has ended (and subprocess reaps it
    # later if not), and the exit status would be lost to the waitpid below.
    started = []
    # The version of the program each mode runs, asked once.
    versions = {}
    programs = {"write": "binary", "check": "checker", "probe": "prober"}
    drives = smart_before(config, answers)
    for index, target in enumerate(config["targets"]):
        report = fill_verify_row.new_row(target["path"], target["megabytes"], target.get("mode", "write"))
        mode = target.get("mode", "write")
        program = config.get(programs[mode]) or ""
        problem = program_problem(config, program) if program else ""
        if mode not in versions:
            versions[mode] = tool_version(program) if program and not problem else ""
        report["tool_version"] = versions[mode]
        report["device"], report["file_system"] = (config.get("places") or {}).get(index, ("", ""))
        entry = {"path": target["path"], "megabytes": target["megabytes"], "ended": True,
                 "report": report, "phase": "writing", "progress": "", "smart": drives[index]}
        entries.append(entry)
        if answers[index] or problem:
            report["reason"] = answers[index] or problem
            continue
        holder_data = {"runner_pid": os.getpid(), "path": target["path"]}
        note_holder(locks[index], holder_data)
        start = time.time()
        checking = mode in ("check", "probe")
        if mode == "check":
            command = [config["checker"], target["path"], str(target["megabytes"]), "--json"]
        elif mode == "probe":
            entry["journal"] = journal_path(config, target["path"])
            entry["undo"] = undo_advice(config, entry["journal"])
            os.makedirs(os.path.dirname(entry["journal"]), mode=0o700, exist_ok=True)
            command = [config["prober"], target["path"], "--json", "--journal", entry["journal"]]
        else:
            command = [config["binary"], target["path"], str(target["megabytes"])]
            try:
                os.unlink(removed_note(config, target["path"]))  # written again: no longer removed
            except OSError:
                pass
        try:
            for name in ("out", "err"):
                write_ahead(os.path.join(run_dir, "%d.%s" % (index, name)), OUTPUT_BYTES)
            with open(os.path.join(run_dir, "%d.out" % index), "r+b") as out, \
                    open(os.path.join(run_dir, "%d.err" % index), "r+b") as err:
                # Standard output alone is the output the verdict reads: the
                # checker's and the probe's reports, the tool's result line
                # last (its diagnostics, progress and speeds go to standard
                # error, kept apart).
                tool = subprocess.Popen(
                    ["timeout", "-k", str(KILL_GRACE.get(mode, KILL_GRACE_OTHER)), str(timeout)] + command,
                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                    start_new_session=True, pass_fds=(locks[index],))
        except (OSError, UnicodeError) as error:
            report["reason"] = "could not start the tool: %s" % (getattr(error, "strerror", None) or error)
            continue
        started.append(tool)
        holder_data["tool_group"] = tool.pid
        note_holder(locks[index], holder_data)
        report["started"] = utc(start)
        entry.update({"ended": False, "pid": tool.pid, "start": start, "phase_started": start, "mode": mode,
                      "total": expected_total(target["path"], target["megabytes"])})
        running[tool.pid] = index
        start_watch(entry, tool.pid, target["path"], sample_it=not checking)
    state = {"runner_pid": os.getpid(), "runner_start": process_start(os.getpid()),
             "ended": False, "entries": entries}
    write_json(state_path, state)
    deadline = time.time() + timeout + HANG_GRACE + max(
        [KILL_GRACE.get(target.get("mode"), KILL_GRACE_OTHER) for target in config["targets"]] + [0])
    while running:
        time.sleep(1)
        now = time.time()
        # A tool is reaped only once its watch has read its final counters.
        for pid, index in list(running.items()):
            entry = entries[index]
            if not entry["watched"].is_set():
                continue
            try:
                pid, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pid, status = -1, None
            if pid == 0:
                continue
            del running[entry["pid"]]
            report = entry["report"]
            output = read_output(run_dir, index, raw=True)
            ended = entry["exited"] or now
            report.update({"finished": utc(ended), "seconds": round(ended - entry["start"], 3),
                           "output": output.decode("utf-8", "replace")})
            if status is None:
                # Never a verdict without the exit status that goes with it.
                report["reason"] = "the tool's exit status was lost: its process was reaped elsewhere"
                note_left_journal(report, entry.get("journal"), config)
            elif report["mode"] == "check":
                fill_verify_row.check_verdict(report, status, timeout, now - entry["start"], output,
                                              read_output(run_dir, index, name="err"))
            elif report["mode"] == "probe":
                fill_verify_row.probe_verdict(report, status, timeout, now - entry["start"], output,
                                              read_output(run_dir, index, name="err"))
                note_left_journal(report, entry["journal"], config)
            else:
                fill_verify_row.write_verdict(report, status, timeout, now - entry["start"],
                                              read_output(run_dir, index, name="err"))
                report.update(figures(entry, report["result"], output,
                                      read_output(run_dir, index, raw=True, name="err")))
            if report["result"] == "PASS" and entry["megabytes"] == 0 and report["mode"] == "write" \
                    and not config["keep_files"]:
                try:
                    if stat.S_ISREG(os.lstat(entry["path"]).st_mode):
                        note = removed_note(config, entry["path"])
                        os.unlink(entry["path"])
                        note_removal(note, entry["path"])
                except OSError as error:
                    report["output"] += "(could not remove the test file: %s)\n" % error.strerror
            smart_after(config, entry)
            entry["ended"] = True
            entry["progress"] = ""
            # The tool is gone: its lock goes with it.
            try:
                os.unlink(lock_file(config["lock_folder"], entry["path"]))
            except OSError:
                pass
            os.close(locks[index])
        if now > deadline:
            for index in running.values():
                report = entries[index]["report"]
                output = read_output(run_dir, index, raw=True)
                report.update({"finished": utc(now), "seconds": round(now - entries[index]["start"], 3),
                               "output": output.decode("utf-8", "replace"),
                               "reason": "timed out after %d seconds: %s does not answer" % (
                                   timeout, entries[index]["path"])})
                report.update(figures(entries[index], "ERROR", output,
                                      read_output(run_dir, index, raw=True, name="err")))
                smart_after(config, entries[index])
                entries[index]["ended"] = True
            running = {}
        for index in running.values():
            sample(entries[index], now)
        write_json(state_path, state)
    state["ended"] = True
    # The verdicts are kept until they are written: a full work folder's
    # file system may have room again once a test file is removed.
    for _ in range(60):
        if write_json(state_path, state):
            break
        time.sleep(1)


def note_holder(fd: int, data: Dict[str, Any]) -> None:
    """Writes what the lock file fd says about the run that holds it."""
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, json.dumps(data).encode() + b"\n", 0)
    except OSError as error:
        print("could not write the lock's holder: %s" % error.strerror, file=sys.stderr, flush=True)


def note_removal(note: str, path: str) -> None:
    """Notes at note that path was removed after its PASS (see removed_note)."""
    try:
        os.makedirs(os.path.dirname(note), mode=0o700, exist_ok=True)
        with open(note, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write(path + "\n")
    except OSError as error:
        print("could not note the removal of %s: %s" % (path, error.strerror), file=sys.stderr, flush=True)


def read_config() -> Config:
    return typed_config(json.load(sys.stdin))


def typed_config(config: Config) -> Config:
    """CONFIG's values in their types."""
    for target in config["targets"]:
        target["megabytes"] = int(target["megabytes"])
    config["timeout"] = int(config["timeout"])
    for name in ("allow_block_devices", "allow_system_fill", "keep_files"):
        config[name] = config[name] is True or str(config[name]).lower() in ("true", "yes", "on", "1")
    return config


def place_files(run_dir: str, config: Config, files: Dict[str, bytes], programs: Dict[str, str],
                sums: Dict[str, str]) -> None:
    """Writes files (name: content) into the run's own folder, the
    programs among them (sums: name: SHA-256) executable, and points
    config's programs (programs: binary, checker, prober: name) and their
    checksums at them. A probe's copy outside the folder, named by its
    checksum, stays for the undo command of a journal the probe may leave."""
    for name, data in files.items():
        if os.path.basename(name) != name or name in ("", ".", ".."):
            raise ValueError("not a file name: %r" % name)
        fd = os.open(os.path.join(run_dir, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                     0o700 if name in sums else 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
    config["sums"] = {}
    for key, name in programs.items():
        config[key] = os.path.join(run_dir, name)
        config["sums"][config[key]] = sums[name]
    if "prober" in programs:
        journals = os.path.join(config["work_dir"], "journals")
        os.makedirs(journals, mode=0o700, exist_ok=True)
        kept = os.path.join(journals, "%s-%s" % (programs["prober"], sums[programs["prober"]][:16]))
        if not os.path.exists(kept):
            temporary = "%s.%d" % (kept, os.getpid())
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o700)
            with os.fdopen(fd, "wb") as out:
                out.write(files[programs["prober"]])
            os.replace(temporary, kept)
        config["undo_prober"] = kept


def start(config: Config, files: Optional[Dict[str, bytes]] = None, programs: Optional[Dict[str, str]] = None,
          sums: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
    """Takes the targets' locks, writes files (the programs and this
    runner's own scripts, when given) into the run's own folder and starts
    the runner in the background."""
    places: List[Tuple[str, str]] = []
    answers = refusals(config, places=places)
    config["places"] = dict(enumerate(places))
    folder = lock_dir(config)
    config["lock_folder"] = folder
    locks: List[Optional[int]] = [None] * len(answers)
    for index, target in enumerate(config["targets"]):
        if not answers[index]:
            locks[index], answers[index] = take_lock(cast(str, folder), target["path"])
    runs = os.path.join(config["work_dir"], "runs")
    os.makedirs(runs, mode=0o700, exist_ok=True)
    run_dir = tempfile.mkdtemp(prefix="run.", dir=runs)
    if files:
        place_files(run_dir, config, files, programs or {}, sums or {})
    write_json(os.path.join(run_dir, "state.json"), {"runner_pid": None, "ended": False, "entries": []})
    reader, writer = os.pipe()
    first = os.fork()
    if first == 0:
        os.close(reader)
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        os.chdir("/")
        null = os.open(os.devnull, os.O_RDWR)
        log = os.open(os.path.join(run_dir, "runner.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.dup2(log, 2)
        os.write(writer, b"%d\n" % os.getpid())
        os.close(writer)
        try:
            supervise(run_dir, config, answers, [lock if lock is not None else -1 for lock in locks])
        except BaseException:  # pylint: disable=broad-except
            traceback.print_exc()
        os._exit(0)
    os.close(writer)
    os.waitpid(first, 0)
    with os.fdopen(reader) as source:
        pid = int(source.read() or 0)
    # The runner has written its state before the first poll can ask; it
    # asks the drives for SMART first (smart_before), or has died.
    deadline = time.time() + 10 + (SMART_TIMEOUT + 20 if config.get("smartctl") else 0)
    while time.time() < deadline and process_start(pid) is not None:
        with open(os.path.join(run_dir, "state.json"), encoding="utf-8") as source:
            if json.load(source).get("runner_pid"):
                break
        time.sleep(0.05)
    return {"run_dir": run_dir, "runner_pid": pid, "refused": answers,
            "journals": [journal_path(config, target["path"]) if target.get("mode") == "probe" else None
                         for target in config["targets"]],
            "undo": [undo_advice(config, journal_path(config, target["path"])) if target.get("mode") == "probe"
                     else None for target in config["targets"]]}


def status(run_dir: str, wait: float) -> Dict[str, Any]:
    """How the run stands, waiting at most wait seconds for its end."""
    deadline = time.time() + wait
    while True:
        with open(os.path.join(run_dir, "state.json"), encoding="utf-8") as source:
            state = json.load(source)
        pid = state.get("runner_pid")
        alive = pid and process_start(pid) == state.get("runner_start")
        if state["ended"] or not alive or time.time() >= deadline:
            break
        time.sleep(min(0.5, max(0.0, deadline - time.time())))
    results = []
    for index, entry in enumerate(state["entries"]):
        report = entry["report"]
        if not entry["ended"] and not state["ended"] and not alive:
            report = dict(report, output=read_output(run_dir, index),
                          reason="the runner (pid %s) stopped before this run ended; "
                                 "the tool stops at its time limit" % pid)
            if entry.get("journal"):
                report["reason"] += ("; a probe stopped before it wrote its blocks back leaves "
                                     "its journal %s: run '%s' on the host" % (entry["journal"], entry["undo"]))
        elif not entry["ended"]:
            report = None
        results.append(report)
    ended = bool(state["ended"] or not alive)
    return {"ended": ended, "runner_pid": pid,
            "progress": [] if ended else [e["progress"] for e in state["entries"]
                                          if not e["ended"] and e["progress"]],
            "results": results}


def stop(work_dir: str, dry_run: bool = False) -> List[Dict[str, Any]]:
    """Stops every live run on the host; returns what it stopped (with
    dry_run, what it would stop, touching nothing)."""
    stopped = []
    folders = [f for f in LOCK_DIRS if os.path.isdir(f)] + [os.path.join(work_dir, "locks")]
    for folder in folders:
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            lock_path = os.path.join(folder, name)
            fd = os.open(lock_path, os.O_RDWR | os.O_CLOEXEC)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if not dry_run:
                    os.unlink(lock_path)  # nobody holds it
                continue
            except OSError:
                pass
            finally:
                os.close(fd)
            info = holder(lock_path)
            for pid in [] if dry_run else (-int(info.get("tool_group", 0) or 0), int(info.get("runner_pid", 0) or 0)):
                if pid:
                    try:
                        os.kill(pid, signal.SIGTERM)
                    except OSError as error:
                        if error.errno != errno.ESRCH:
                            raise
            stopped.append(info)
    return stopped


def boot(payload: Dict[str, Any], files: Dict[str, bytes]) -> int:
    """What the play's one command on the host runs, with this runner and
    its modules loaded from files (name: content) that came on standard
    input with payload: {"command": "preflight" or "start", "config":
    CONFIG, "programs": {"binary": NAME, ...}, "sums": {NAME: SHA-256}}, or
    {"command": "stop", "work_dir": WORK_DIR, "dry_run": ...}. preflight
    prints {"architecture", "python", "refused"} and writes nothing; start
    writes files into the run's folder and starts the run there, and prints
    what start returns; stop prints what stop returns."""
    if payload["command"] == "stop":
        print(json.dumps(stop(payload["work_dir"], dry_run=bool(payload.get("dry_run")))), flush=True)
        return 0
    config = typed_config(payload["config"])
    if payload["command"] == "preflight":
        answer: Dict[str, Any] = {"architecture": os.uname().machine, "python": sys.executable,
                                  "refused": refusals(config, probe_locks=True) if config["targets"] else []}
    else:
        answer = start(config, files, payload.get("programs") or {}, payload.get("sums") or {})
    print(json.dumps(answer), flush=True)
    return 0


def main(argv: List[str]) -> int:
    if len(argv) == 2 and argv[1] in ("preflight", "start"):
        config = read_config()
        if argv[1] == "preflight":
            print(json.dumps(refusals(config, probe_locks=True)))
        else:
            print(json.dumps(start(config)), flush=True)
        return 0
    if len(argv) == 4 and argv[1] == "status":
        print(json.dumps(status(argv[2], float(argv[3]))))
        return 0
    if len(argv) == 3 and argv[1] == "cleanup":
        for name in os.listdir(argv[2]):
            os.unlink(os.path.join(argv[2], name))
        os.rmdir(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "stop":
        print(json.dumps(stop(argv[2])))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
