"""Watches a running fill_verify from outside: its test file's position and
its I/O counters, a few times a second, and what they say once it has ended.

The runner starts a tool, then:

    sampling = fill_verify_sampling.start(pid, path)
    fill_verify_sampling.watch(sampling, deadline)   # until it exits, or the deadline
    ... reap the process, collect its output (bytes) ...
    figures = fill_verify_sampling.summary(sampling, result, output)

pid is the process the runner waits on: the tool itself, or a wrapper such as
timeout(1) whose descendant the tool is. watch() samples until that process
has exited and reads its final I/O counters while it is still a zombie, so
the caller must not reap it before watch() returns (a Popen's wait(),
poll() or communicate() would). The tool's standard output should go to a
file or be drained by another thread, not left in a pipe nobody reads.
phase_text() tells a running target's phase for a progress line;
sample() takes one sample, for a caller that runs its own loop.

What is read, all of it from /proc, none of it from the tool: the position
of the descriptor open on the test file (/proc/PID/fdinfo/FD, the FD found
in /proc/PID/fd), the tool's read and write counters (/proc/PID/io), and the
system call it is in (/proc/PID/syscall, to tell a sync from a slow write).
The tool writes from offset 0 up, syncs, rewinds and reads the same bytes
back; so the position climbs while writing, stays put while syncing and
dropping the cache, and climbs from 0 again while reading back.

Only the Python standard library: the play copies this file to the host.
"""

from __future__ import annotations

import os
import select
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, cast

# The state of one watch: see start().
Sampling = Dict[str, Any]

MIB = 1048576
CHUNK_BYTES = 4 * MIB
# Seconds between samples once the test file is open, and before (the open
# comes within milliseconds of the start, and its moment starts the write).
INTERVAL = 0.1
START_INTERVAL = 0.01
# Samples kept in memory; past that every second one is dropped (never the
# first or last of a phase), so a run of days costs no more than one of
# minutes. The result carries at most PLOT_SAMPLES of them.
KEEP_SAMPLES = 4096
PLOT_SAMPLES = 500
# A speed is taken over a window of the phase that spans at least
# WINDOW_SHARE of its time (1%: the slowest such window is reported),
# WINDOW_SAMPLES sample intervals and WINDOW_CHUNKS of the tool's 4 MiB
# transfers (the position moves in those steps: a shorter window would see a
# stall or a burst), or MAX_WINDOW seconds of a position that barely moves.
# Windows open and close where the position was seen to move (steps()), each
# up to a sample interval after the move: over ten intervals, a tenth at most.
WINDOW_SHARE = 0.01
WINDOW_SAMPLES = 10
WINDOW_CHUNKS = 3
MAX_WINDOW = 5.0

WRITING = "writing"
SYNCING = "syncing"
READING = "reading back"

# fdatasync's system call number per machine (uname -m), for telling a sync
# from a write that is slow to return. Elsewhere the sync is recognised once
# the run has ended.
FDATASYNC = {"x86_64": 75, "aarch64": 83, "riscv64": 83, "armv7l": 148, "armv6l": 148,
             "i686": 148, "i386": 148, "ppc64le": 148, "ppc64": 148, "s390x": 148}

# Fewer bytes than this read before the test file was seen open are the
# loader's, not the read-back's; fewer read since are the tool's own
# look at the target (sysfs), not the read-back's.
PRE_READ = 262144
# The tool's messages that tell how its run went: a chunk that differed, a
# cache drop it could not make, a write phase that failed.
DIFFERED = b" ReadBack 0x"
WRITE_FAILED = (b"failed to write ", b"failed to sync ")
DROP_REFUSED = (b"Failed to open the file to drop the page cache",
                b"Failed to write to drop the page cache")


def read_io(pid: int) -> Optional[Dict[str, int]]:
    """The counters of /proc/PID/io as a dictionary of ints, or None."""
    try:
        with open("/proc/%d/io" % pid, encoding="ascii") as source:
            return {key: int(value) for key, value in
                    (line.split(":", 1) for line in source if ":" in line)}
    except (OSError, ValueError):
        return None


def children(pid: int) -> List[int]:
    """The child process ids of pid (every thread's)."""
    found: List[int] = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task), encoding="ascii") as source:
                found.extend(int(child) for child in source.read().split())
    except (OSError, ValueError):
        pass
    return found


def file_identity(path: str) -> Optional[Tuple[int, int, int]]:
    """What identifies the file at path: (device, inode, rdev), or None."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return (info.st_dev, info.st_ino, info.st_rdev)


def find_test_file(pid: int, identity: Tuple[int, int, int]) -> Optional[Tuple[int, int]]:
    """The process under pid (itself first) with the test file open, and
    the descriptor: (pid, fd), or None. The tool opens it after its standard
    streams, so of several descriptors on that file (a standard input from
    /dev/null when /dev/null is the target) the highest is taken."""
    queue = [pid]
    while queue:
        candidate = queue.pop(0)
        try:
            descriptors = sorted((int(fd) for fd in os.listdir("/proc/%d/fd" % candidate)),
                                 reverse=True)
        except (OSError, ValueError):
            descriptors = []
        for fd in descriptors:
            seen = file_identity("/proc/%d/fd/%d" % (candidate, fd))
            # The same node, or another node of the same block device.
            if seen and (seen[:2] == identity[:2] or (identity[2] and seen[2] == identity[2])):
                return candidate, fd
        queue.extend(children(candidate))
    return None


def read_position(pid: int, fd: int) -> Optional[int]:
    """The position of descriptor fd of process pid, or None once it is closed."""
    try:
        with open("/proc/%d/fdinfo/%d" % (pid, fd), encoding="ascii") as source:
            for line in source:
                if line.startswith("pos:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def in_sync(pid: int) -> bool:
    """Whether process pid is inside fdatasync, where that can be told."""
    number = FDATASYNC.get(os.uname().machine)
    if number is None:
        return False
    try:
        with open("/proc/%d/syscall" % pid, encoding="ascii") as source:
            return source.read().split(" ", 1)[0] == str(number)
    except OSError:
        return False


def start(pid: int, path: str, clock: Callable[[], float] = time.monotonic) -> Sampling:
    """Starts sampling the tool run as (or under) process pid on path; returns
    the sampling state that the other functions take."""
    return {"pid": pid, "path": path, "identity": None, "clock": clock, "started": clock(),
            "tool": None, "fd": None, "base": None, "samples": [],
            "top": 0, "phase": None, "ended": None, "final_io": None,
            "pidfd": None}


def _record(sampling: Sampling, moment: float, position: int, phase: str) -> None:
    samples = sampling["samples"]
    samples.append((moment - sampling["started"], position, phase))
    if len(samples) > KEEP_SAMPLES:
        kept = [samples[0]]
        for i in range(1, len(samples) - 1):
            boundary = samples[i - 1][2] != samples[i][2] or samples[i + 1][2] != samples[i][2]
            if boundary or i % 2 == 0:
                kept.append(samples[i])
        kept.append(samples[-1])
        sampling["samples"] = kept


def sample(sampling: Sampling) -> Optional[str]:
    """Takes one sample; returns the phase (WRITING, SYNCING, READING), or
    None while the test file is not open yet or no longer open."""
    moment = sampling["clock"]()
    if sampling["tool"] is None:
        if sampling["identity"] is None:
            sampling["identity"] = file_identity(sampling["path"])
            if sampling["identity"] is None:
                return None
        found = find_test_file(sampling["pid"], sampling["identity"])
        if found is None:
            return None
        sampling["tool"], sampling["fd"] = found
    tool = cast(int, sampling["tool"])
    position = read_position(tool, sampling["fd"])
    counters = read_io(tool)
    if position is None or counters is None:
        return None
    if sampling["base"] is None:
        # What the tool had read before its read-back (the loader's few
        # kilobytes), known when it is first seen before it read more.
        # A wrapper (timeout(1)) that the tool runs under has its own, and
        # its final counters will hold the tool's too once it reaped it.
        early = counters["rchar"] < PRE_READ
        wrapper = read_io(sampling["pid"]) if tool != sampling["pid"] else None
        sampling["base"] = {"rchar": counters["rchar"] + (wrapper or {}).get("rchar", 0)
                            if early else None}
    base = cast(Dict[str, Any], sampling["base"])["rchar"]
    # The tool still reads a few bytes after it opened the test file (the
    # device's sysfs files, the loop devices' backing files): a sample taken
    # before them must not take them for the read-back, which reads in
    # transfers of at least PRE_READ.
    if base is None or counters["rchar"] >= base + PRE_READ:
        phase = READING
    elif position < sampling["top"]:
        phase = SYNCING  # rewound, dropping the cache: no read yet
    elif sampling["phase"] in (WRITING, SYNCING) and position == sampling["top"] and in_sync(tool):
        phase = SYNCING
    else:
        phase = WRITING if sampling["phase"] in (None, WRITING) else sampling["phase"]
    if phase == WRITING:
        sampling["top"] = max(sampling["top"], position)
    sampling["phase"] = phase
    _record(sampling, moment, position, phase)
    return phase


def _exited(sampling: Sampling, wait: float) -> bool:
    """Waits up to wait seconds for process pid to exit; returns whether it
    has, reading its final counters while it is a zombie."""
    pid = sampling["pid"]
    if sampling["pidfd"] is None and hasattr(os, "pidfd_open"):
        try:
            sampling["pidfd"] = os.pidfd_open(pid)
        except OSError:
            sampling["pidfd"] = -1
    if sampling["pidfd"] is not None and sampling["pidfd"] >= 0:
        poller = select.poll()
        poller.register(sampling["pidfd"], select.POLLIN)
        if not poller.poll(wait * 1000):
            return False
    elif wait > 0:
        time.sleep(wait)
    try:
        info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        info = None
        if os.path.exists("/proc/%d" % pid):
            return False  # not our child, still there
    if info is None and os.path.exists("/proc/%d" % pid):
        return False
    sampling["ended"] = sampling["clock"]()
    sampling["final_io"] = read_io(pid)
    if sampling["pidfd"] is not None and sampling["pidfd"] >= 0:
        os.close(sampling["pidfd"])
    sampling["pidfd"] = -1
    return True


def watch(sampling: Sampling, deadline: Optional[float] = None) -> bool:
    """Samples until the process has exited (returns True) or the monotonic
    deadline has passed (returns False). Leaves the process unreaped."""
    while sampling["ended"] is None:
        sample(sampling)
        wait = START_INTERVAL if sampling["tool"] is None and \
            sampling["clock"]() - sampling["started"] < 5 else INTERVAL
        if deadline is not None:
            wait = min(wait, max(0.0, deadline - sampling["clock"]()))
        if _exited(sampling, wait):
            return True
        if deadline is not None and sampling["clock"]() >= deadline:
            return False
    return True


def phase_text(sampling: Sampling, total: Optional[int] = None) -> str:
    """The latest sample as a progress text: the phase, the MiB done (of
    total bytes, when given), the speed over the last 5 seconds and, with a
    total, the time left in the phase at that speed."""
    samples = sampling["samples"]
    if not samples:
        return "starting"
    moment, position, phase = samples[-1]
    text = "%s at %d%s MiB" % (phase, position // MIB, " of %d" % (total // MIB) if total else "")
    recent = [s for s in samples if s[2] == phase and s[0] >= moment - 5]
    if len(recent) >= 2 and recent[-1][0] > recent[0][0]:
        speed = (recent[-1][1] - recent[0][1]) / (recent[-1][0] - recent[0][0])
        text += ", %.1f MiB/s" % (speed / MIB)
        if total and speed > 0 and phase != SYNCING:
            text += ", %d s left" % max(0, round((total - position) / speed))
    return text


def _counts(sampling: Sampling, result: str, output: Optional[bytes],
            messages: bytes = b"") -> Tuple[int, int, bool]:
    """(bytes_written, bytes_verified, exact): what the tool wrote to the
    test file and what of it it read back and found to match; exact tells
    whether they come from the final counters, else they are a lower bound
    from the last sample."""
    final = sampling["final_io"]
    output = output or b""
    seen = [s[1] for s in sampling["samples"] if s[2] != READING]
    written = max(seen + [0])
    read_seen = max([s[1] for s in sampling["samples"] if s[2] == READING] + [0])
    if final is None:
        # Stopped, or reaped before its last counters were read: what the
        # samples saw, less the chunk being compared at the last one.
        verified = written if result == "PASS" else max(0, read_seen - CHUNK_BYTES)
        return written, verified, False
    base = sampling["base"] or {"rchar": None}
    # The process starts with zero counters; after the loader's reads only
    # the test file is read, and only the test file and standard output are
    # written, with standard error (messages: what it wrote there), and the
    # one byte of the cache drop.
    read_bytes = final["rchar"] - (base["rchar"] or 0)
    reached = result == "PASS" or read_bytes >= PRE_READ or read_seen > 0 or \
        any(s[2] == SYNCING for s in sampling["samples"])
    if not any(text in output for text in WRITE_FAILED) and reached and \
            not any(text in output for text in DROP_REFUSED):
        dropped = 1
    else:
        dropped = 0
    written = max(0, final["wchar"] - len(output) - len(messages) - dropped)
    exact = base["rchar"] is not None
    if result == "PASS":
        return written, written, True
    if DIFFERED in output:
        # The last chunk read differed: the bytes before it matched.
        verified = (max(0, read_bytes - 1) // CHUNK_BYTES) * CHUNK_BYTES
    elif result == "FAIL":
        # A read that failed or came back empty ended it: all read matched.
        verified = read_bytes
    else:
        # Stopped: the chunk read last may not have been compared.
        verified = max(0, read_bytes - CHUNK_BYTES)
    return written, min(verified, written), exact


def _phases(sampling: Sampling, written: int) -> List[Any]:
    """The samples with the end of writing told from the sync: the first
    sample that shows the write's last byte is the write's end; those after
    it, until the read-back, are the sync."""
    samples = list(sampling["samples"])
    reached = any(s[2] != WRITING for s in samples)
    if reached:
        ended = False
        for i, (moment, position, phase) in enumerate(samples):
            if phase == READING:
                break
            if position >= written and written > 0:
                samples[i] = (moment, position, SYNCING if ended else WRITING)
                ended = True
    return samples


def steps(own: Sequence[Any]) -> List[Tuple[float, int]]:
    """A phase's samples [(seconds, offset, ...)] as the moments its offset
    was seen to move: the first sample (unless it is at offset 0), then
    each that shows an offset the one before it did not. The offset moves a whole transfer at a time, so
    a speed taken between two samples that saw the same transfer end counts
    the time the transfer after it had already taken as time without bytes;
    taken between two moves, it counts whole transfers over their time."""
    moves: List[Tuple[float, int]] = []
    for entry in own:
        if not moves or entry[1] != moves[-1][1]:
            moves.append((entry[0], entry[1]))
    # A first sample at offset 0 saw nothing move yet: when the first
    # transfer began is not known, so the first move starts the count.
    if len(moves) > 2 and moves[0][1] == 0:
        del moves[0]
    # (Samples after the last move, where the tool compares its last
    # transfer or syncs, are no part of a transfer's time.)
    return moves


def _rate(own: Sequence[Any]) -> Optional[float]:
    """Bytes per second from the first to the last of a phase's samples, or None."""
    if len(own) >= 2 and own[-1][0] > own[0][0] and own[-1][1] > own[0][1]:
        return (own[-1][1] - own[0][1]) / (own[-1][0] - own[0][0])
    return None


def window_ends(own: Sequence[Any], share: float, interval: float = INTERVAL,
                least_seconds: float = 0.0) -> List[Tuple[int, int]]:
    """For a phase's samples [(seconds, offset, ...)], the pairs (i, j) of
    sample indexes that open and close each speed window: the shortest from
    each sample that spans share of the phase's time, WINDOW_SAMPLES
    intervals, least_seconds and WINDOW_CHUNKS transfers (or MAX_WINDOW
    seconds). Give it a phase's steps (see steps()). The last
    window may hold one transfer less, so that a phase that slows down at its
    end shows it. A phase shorter than one window is one window."""
    if len(own) < 2:
        return []
    least = max(share * (own[-1][0] - own[0][0]), WINDOW_SAMPLES * interval * 0.9, least_seconds)

    def closed(i: int, j: int, chunks: int) -> bool:
        seconds = own[j][0] - own[i][0]
        return seconds >= least and (own[j][1] - own[i][1] >= chunks * CHUNK_BYTES or
                                     seconds >= MAX_WINDOW)

    pairs = []
    j = 0
    for i in range(len(own) - 1):
        j = max(j, i + 1)
        while j < len(own) - 1 and not closed(i, j, WINDOW_CHUNKS):
            j += 1
        if closed(i, j, WINDOW_CHUNKS):
            pairs.append((i, j))
            continue
        # The phase's tail: one last window if it is long enough.
        if (closed(i, j, WINDOW_CHUNKS - 1) or not pairs) and own[j][0] > own[i][0]:
            pairs.append((i, j))
        break
    return pairs


def _slowest(samples: Sequence[Any], phase: str) -> Optional[Dict[str, Any]]:
    """The slowest window of a phase between moves of its offset (see
    steps and window_ends):
    {"mib_s", "offset", "seconds"}, or None."""
    own = steps([s for s in samples if s[2] == phase])
    worst = None
    for i, j in window_ends(own, WINDOW_SHARE):
        seconds = own[j][0] - own[i][0]
        speed = (own[j][1] - own[i][1]) / MIB / seconds
        if worst is None or speed < worst["mib_s"]:
            worst = {"mib_s": round(speed, 3), "offset": own[i][1], "seconds": round(seconds, 3)}
    return worst


def _plot_samples(samples: List[Any]) -> List[List[Any]]:
    """At most PLOT_SAMPLES samples, evenly thinned, as [seconds, offset, phase]."""
    step = max(1, -(-len(samples) // PLOT_SAMPLES))
    chosen = samples[::step]
    if samples and chosen[-1] is not samples[-1]:
        chosen.append(samples[-1])
    return [[round(moment, 3), position, phase] for moment, position, phase in chosen]


def summary(sampling: Sampling, result: str, output: Optional[bytes] = None,
            messages: bytes = b"") -> Dict[str, Any]:
    """The figures of an ended run as a dictionary: bytes_written,
    bytes_verified, counts_exact (whether they come from the tool's final
    counters; else from the last sample, a lower bound), write_mib_s and
    read_mib_s (over each phase; None for a phase too short to be sampled),
    slowest_write and slowest_read ({"mib_s", "offset", "seconds"}: the
    slowest window of WINDOW_SHARE of the phase: see window_ends), and
    samples ([seconds, offset, phase], at most PLOT_SAMPLES). result is the
    run's PASS, FAIL or ERROR; output the tool's standard output as bytes,
    messages what it wrote on standard error."""
    written, verified, exact = _counts(sampling, result, output, messages)
    samples = _phases(sampling, written)
    ended = (sampling["ended"] or sampling["clock"]()) - sampling["started"]
    if result not in ("PASS", "FAIL") and samples:
        ended = samples[-1][0]  # stopped: the last sample is the last known
    writes = [s for s in samples if s[2] == WRITING]
    reads = [s for s in samples if s[2] == READING]
    later = [s for s in samples if s[2] != WRITING]
    figures: Dict[str, Any] = {"bytes_written": written, "bytes_verified": verified, "counts_exact": exact,
               "write_mib_s": None, "read_mib_s": None, "slowest_write": None,
               "slowest_read": None, "samples": _plot_samples(samples)}
    if writes:
        # The phase began where its first move says at its own rate (a
        # first sample at offset 0 may come long before the first write).
        moved = steps(writes)
        rate = _rate(moved)
        start = moved[0][0] - moved[0][1] / rate if rate else 0.0
        start = max(0.0, min(start, moved[0][0]))
        end = None
        if later:
            # The write ended between its last sample and the next phase's
            # first, where its own speed says.
            end = later[0][0]
            if rate:
                end = min(end, max(writes[-1][0], writes[-1][0] + (written - writes[-1][1]) / rate))
        elif result != "PASS" and not verified:
            end = ended  # the run ended in its write phase
        elif rate:
            # Read back too fast to be sampled: the write ended where its
            # speed says, before the run did.
            end = min(ended, max(writes[-1][0], writes[-1][0] + (written - writes[-1][1]) / rate))
        if end is not None and end > start and written:
            figures["write_mib_s"] = round(written / MIB / (end - start), 3)
            figures["slowest_write"] = _slowest(samples, WRITING)
    if reads:
        moved = steps(reads)
        rate = _rate(moved)
        before = max([s[0] for s in samples if s[2] != READING and s[0] < reads[0][0]] + [0.0])
        start = moved[0][0] - moved[0][1] / rate if rate else before
        start = max(before, min(start, moved[0][0]))
        read_bytes = verified if result == "PASS" else reads[-1][1]
        if ended > start and read_bytes:
            figures["read_mib_s"] = round(read_bytes / MIB / (ended - start), 3)
            figures["slowest_read"] = _slowest(samples, READING)
    return figures
