#!/usr/bin/env python3
"""Runs fill_verify on every target of a host at once and watches the runs.

run STATE_DIR TIMEOUT ALLOW_BLOCK_DEVICES BINARY PATH MEGABYTES [PATH MEGABYTES]...
    Starts BINARY PATH MEGABYTES for every target at the same time (argument
    lists, no shell), records each process id and start time in
    STATE_DIR/INDEX.json, waits for them (each at most TIMEOUT seconds, 0 for
    no limit, then it is killed) and prints a JSON list with one object per
    target, in order: result (PASS, FAIL or ERROR), exit_status, started,
    finished, seconds, output (the tool's standard output) and reason (why
    there is no verdict). A PATH that is a block device after following
    symlinks is refused unless ALLOW_BLOCK_DEVICES is 1. Exits 0 once every
    run has ended: the verdicts are in the JSON.

watch STATE_DIR COUNT WAIT
    Waits until the COUNT runs of STATE_DIR have ended, at most WAIT seconds, and
    prints one line: each running target's phase and file position, or
    "all runs ended".

Only the Python standard library: the play copies this file to the host.
"""

import datetime
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time

ENDED = "all runs ended"
MIB = 1048576
HANG_GRACE = 30


def utc(seconds):
    """ISO 8601 UTC time of a time.time() value, to the millisecond."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def write_json(path, data):
    """Writes data to path atomically, so that a watcher never reads half."""
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        json.dump(data, out)
    os.replace(path + ".tmp", path)


def refusal(path, allow_block_devices):
    """Returns why the target must not be run, or None."""
    try:
        info = os.stat(path)
    except OSError:
        return None  # missing or unreachable: the tool reports it
    if stat.S_ISBLK(info.st_mode) and not allow_block_devices:
        return ("refused: %s is a block device; set fill_verify_allow_block_devices "
                "to true to overwrite it" % path)
    return None


def run(state_dir, index, binary, path, megabytes, timeout, allow_block_devices):
    """Runs one target; returns its report as a dictionary."""
    report = {"result": "ERROR", "exit_status": None, "started": None,
              "finished": None, "seconds": None, "output": "", "reason": ""}
    state_file = os.path.join(state_dir, "%s.json" % index)
    state = {"path": path, "megabytes": megabytes, "ended": True}
    reason = refusal(path, allow_block_devices)
    if reason:
        report["reason"] = reason
        write_json(state_file, state)
        return report
    start = time.time()
    try:
        tool = subprocess.Popen([binary, path, megabytes], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as error:
        report["reason"] = "could not start %s: %s" % (binary, error.strerror)
        write_json(state_file, state)
        return report
    report["started"] = utc(start)
    state.update({"pid": tool.pid, "started": start, "ended": False})
    write_json(state_file, state)
    timed_out = False
    try:
        output, _ = tool.communicate(timeout=timeout if timeout > 0 else None)
    except subprocess.TimeoutExpired:
        timed_out = True
        tool.kill()
        output, _ = tool.communicate()
    end = time.time()
    state["ended"] = True
    write_json(state_file, state)
    report.update({"finished": utc(end), "seconds": round(end - start, 3),
                   "output": output.decode("utf-8", "replace"),
                   "exit_status": tool.returncode})
    if timed_out:
        report["exit_status"] = None
        report["reason"] = "timed out after %d seconds" % timeout
    elif tool.returncode < 0:
        report["reason"] = "killed by signal %s" % signal.Signals(-tool.returncode).name
    elif tool.returncode == 0 and report["output"].endswith("RESULT:PASS\n"):
        report["result"] = "PASS"
    elif tool.returncode == 255:
        report["result"] = "FAIL"
    else:
        report["reason"] = "exit status %d without a verdict" % tool.returncode
    return report


def proc_fields(pid, name):
    """The "key: value" lines of /proc/PID/NAME as a dictionary."""
    fields = {}
    with open("/proc/%d/%s" % (pid, name), encoding="ascii") as source:
        for line in source:
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
    return fields


def test_file_position(pid, path):
    """The position of the descriptor open on path in process pid."""
    target = os.path.realpath(path)
    for fd in os.listdir("/proc/%d/fd" % pid):
        if os.path.realpath("/proc/%d/fd/%s" % (pid, fd)) == target:
            return int(proc_fields(pid, "fdinfo/" + fd)["pos"])
    return None


def progress(state_file, state):
    """One target's progress text, or None once it has ended."""
    if state.get("ended", True):
        return None
    pid = state["pid"]
    elapsed = int(time.time() - state["started"])
    try:
        position = test_file_position(pid, state["path"])
        io = proc_fields(pid, "io")
    except (OSError, KeyError, ValueError):
        position = None
    if position is None:
        return "%s starting (%d s)" % (state["path"], elapsed)
    # The read-back rewinds the file and reads it: the position drops below
    # the one seen at the previous poll, then the process has read a chunk.
    # (A write phase reads nothing but the loader's few kilobytes.)
    previous = state_file + ".position"
    try:
        with open(previous, encoding="ascii") as source:
            last_position = int(source.read())
    except (OSError, ValueError):
        last_position = 0
    reading = int(io["rchar"]) >= MIB or position < last_position
    with open(previous, "w", encoding="ascii") as out:
        out.write(str(position))
    phase = "reading back" if reading else "writing"
    return "%s %s at %d MiB (%d s)" % (state["path"], phase, position // MIB, elapsed)


def watch(state_dir, count, wait):
    """Waits up to wait seconds for the count runs to end; returns the line to print."""
    deadline = time.time() + wait
    while True:
        lines = []
        seen = 0
        for name in sorted(os.listdir(state_dir), key=lambda n: (len(n), n)):
            if not name.endswith(".json"):
                continue
            state_file = os.path.join(state_dir, name)
            with open(state_file, encoding="utf-8") as source:
                line = progress(state_file, json.load(source))
            seen += 1
            if line:
                lines.append(line)
        if seen >= count and not lines:
            return ENDED
        if time.time() >= deadline:
            return "; ".join(lines) if lines else "%d of %d runs starting" % (count - seen, count)
        time.sleep(min(1.0, max(0.0, deadline - time.time())))


def run_all(state_dir, timeout, allow_block_devices, binary, targets):
    """Runs every (path, megabytes) target at once; returns their reports."""
    reports = [None] * len(targets)

    def one(index):
        path, megabytes = targets[index]
        reports[index] = run(state_dir, index, binary, path, megabytes, timeout,
                             allow_block_devices)

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(len(targets))]
    for thread in threads:
        thread.start()
    # A target whose storage does not answer can hang even the first look at
    # it; such a run is given up a little after its time limit.
    deadline = time.time() + timeout + HANG_GRACE if timeout > 0 else None
    for index, thread in enumerate(threads):
        thread.join(None if deadline is None else max(0.0, deadline - time.time()))
        if thread.is_alive():
            reports[index] = {"result": "ERROR", "exit_status": None, "started": None,
                              "finished": None, "seconds": None, "output": "",
                              "reason": "timed out after %d seconds: %s does not answer"
                                        % (timeout, targets[index][0])}
    return reports


def main(argv):
    if len(argv) >= 6 and len(argv) % 2 == 0 and argv[1] == "run":
        targets = list(zip(argv[6::2], argv[7::2]))
        print(json.dumps(run_all(argv[2], int(argv[3]), argv[4] == "1", argv[5], targets)), flush=True)
        # Threads stuck on a target that does not answer must not keep the
        # job alive.
        os._exit(0)
    if len(argv) == 5 and argv[1] == "watch":
        print(watch(argv[2], int(argv[3]), float(argv[4])))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
