#!/usr/bin/env python3
"""sampled_run.py HOST BINARY PATH MEGABYTES [TIME_LIMIT]

Runs BINARY PATH MEGABYTES once as the fleet runner does, watched by
fill_verify_sampling, and prints one target's result as a JSON object (the
keys the fleet report reads). A run still going after TIME_LIMIT seconds is
killed and is an ERROR. For the end-to-end tests of the sampler and the
report; FILL_VERIFY_ROLE_FILES names the role's files/ folder, and
FILL_VERIFY_VERSION the tool's version.
"""

import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.environ["FILL_VERIFY_ROLE_FILES"])
import fill_verify_sampling  # noqa: E402


def utc(seconds):
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def main(host, binary, path, megabytes, limit=None):
    with tempfile.TemporaryFile() as output_file:
        began = time.time()
        tool = subprocess.Popen([binary, path, megabytes], stdin=subprocess.DEVNULL,
                                stdout=output_file, stderr=subprocess.STDOUT)
        sampling = fill_verify_sampling.start(tool.pid, path)
        deadline = None if limit is None else time.monotonic() + float(limit)
        timed_out = not fill_verify_sampling.watch(sampling, deadline)
        if timed_out:
            tool.kill()
            fill_verify_sampling.watch(sampling)
        status = tool.wait()
        ended = time.time()
        output_file.seek(0)
        output = output_file.read()
    text = output.decode("utf-8", "replace")
    if timed_out:
        result, reason = "ERROR", "timed out after %s seconds: %s" % (limit, path)
    elif status == 0 and text.endswith("RESULT:PASS\n"):
        result, reason = "PASS", ""
    elif status == 255:
        result, reason = "FAIL", ""
    else:
        result, reason = "ERROR", "exit status %d without a verdict" % status
    row = {"host": host, "path": path, "megabytes": int(megabytes), "mode": "write",
           "result": result, "exit_status": status, "reason": reason, "output": text,
           "started": utc(began), "finished": utc(ended), "seconds": round(ended - began, 3),
           "tool_version": os.environ.get("FILL_VERIFY_VERSION")}
    row.update(fill_verify_sampling.summary(sampling, result, output))
    row["progress"] = fill_verify_sampling.phase_text(sampling, int(megabytes) * 1048576)
    json.dump(row, sys.stdout)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
