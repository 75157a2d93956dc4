#!/usr/bin/env bash
# What the fleet runner's sampler (ansible/collections/ansible_collections/fill_verify/fill_verify/roles/fill_verify/files/
# fill_verify_sampling.py) costs the tool: bounded runs of MB MiB on one file,
# alternately watched by the sampler and not, ROUNDS of each; prints the
# tool's own run time (its start to its exit) of each, the medians, and the
# processor time the sampler itself took per second of a run.
# Run as root from the top of the repository, after a release build:
#
#   sudo bash bench/sampler_cost.sh FILE [MB] [ROUNDS]
#
# (MB 1024 and ROUNDS 5 by default; FILL_VERIFY names another binary.)
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
file=$1
megabytes=${2:-1024}
rounds=${3:-5}
binary=${FILL_VERIFY:-$project/build/release/fill_verify}

python3 - "$project/ansible/collections/ansible_collections/fill_verify/fill_verify/roles/fill_verify/files" "$binary" "$file" "$megabytes" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import fill_verify_sampling

binary, path, megabytes, rounds = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
times = {"without": [], "with": []}
samples = []
cpu = []
for _ in range(rounds):
    for kind in ("without", "with"):
        began = time.monotonic()
        tool = subprocess.Popen([binary, path, megabytes], stdout=subprocess.DEVNULL)
        if kind == "with":
            spent = time.process_time()
            sampling = fill_verify_sampling.start(tool.pid, path)
            fill_verify_sampling.watch(sampling)
            samples.append(len(sampling["samples"]))
            cpu.append((time.process_time() - spent) / (time.monotonic() - began))
        if tool.wait() != 0:
            sys.exit("the run failed")
        times[kind].append(time.monotonic() - began)
for kind in ("without", "with"):
    print("%-7s sampler: %s s, median %.3f s" % (
        kind, " ".join("%.3f" % t for t in times[kind]), statistics.median(times[kind])))
print("with/without: %.4f (samples per run: %s)" % (
    statistics.median(times["with"]) / statistics.median(times["without"]),
    " ".join(map(str, samples))))
print("sampler's processor time per second of a run: median %.2f ms" % (1000 * statistics.median(cpu)))
PY
