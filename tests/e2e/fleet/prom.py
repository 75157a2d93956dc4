"""prom.py FILE CSV HOST: FILE, a node_exporter textfile, parses as
node_exporter reads it (each metric typed once, before its samples; each
series once) and says of HOST's targets what summary.csv says: a
timestamp for each target that ran, none for one that never did."""
import csv, os, re, stat, sys
from datetime import datetime
prom, csv_file, host = sys.argv[1:]
samples, typed = {}, set()
text = open(prom, "rb").read().decode("utf-8")
for line in text.split("\n")[:-1]:
    if line.startswith("# HELP "):
        continue
    match = re.fullmatch(r"# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|untyped)", line)
    if match:
        if match.group(1) in typed:
            raise SystemExit("%s typed twice" % match.group(1))
        typed.add(match.group(1))
        continue
    match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{(.*)\} (\S+)", line)
    if not match or match.group(1) not in typed:
        raise SystemExit("bad line %r" % line)
    labels, rest = [], match.group(2)
    while rest:
        label = re.match(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)', rest)
        if not label:
            raise SystemExit("bad labels in %r" % line)
        labels.append((label.group(1), re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), label.group(2))))
        rest = rest[label.end():]
    key = (match.group(1), tuple(sorted(labels)))
    if key in samples:
        raise SystemExit("a second sample of one series: %r" % line)
    samples[key] = float(match.group(3))
rows = [r for r in csv.DictReader(open(csv_file, newline="", encoding="utf-8")) if r["host"] == host]
problems = []
targets = {dict(key[1])["target"] for key in samples}
if targets != {r["path"] for r in rows}:
    problems.append("targets %r, not %s's %r" % (targets, host, [r["path"] for r in rows]))
for row in rows:
    key = (("mode", row["mode"]), ("target", row["path"]))
    for verdict in ("PASS", "FAIL", "ERROR"):
        value = samples.get(("fill_verify_result", tuple(sorted(key + (("result", verdict),)))))
        if value != (1.0 if row["result"] == verdict else 0.0):
            problems.append("%s result %s: %r" % (row["path"], verdict, value))
    for name, field, scale in (("fill_verify_bytes_verified", "bytes_verified", 1),
                               ("fill_verify_bytes_written", "bytes_written", 1),
                               ("fill_verify_write_bytes_per_second", "write_mib_s", 1048576),
                               ("fill_verify_read_bytes_per_second", "read_mib_s", 1048576),
                               ("fill_verify_claimed_bytes", "claimed_bytes", 1),
                               ("fill_verify_usable_bytes", "usable_bytes", 1)):
        wanted = float(row[field]) * scale if row[field] else None
        got = samples.get((name, key))
        print("%s %s: %r" % (row["path"], name, got))
        if got != wanted:
            problems.append("%s %s: %r, expected %r" % (row["path"], name, got, wanted))
    stamp = samples.get(("fill_verify_last_run_timestamp_seconds", key))
    wanted = datetime.strptime(row["finished"].replace("Z", "+0000"), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp() \
        if row["finished"] else None
    if stamp is None or wanted is None:
        if stamp != wanted:
            problems.append("%s: timestamp %r, but finished %r" % (row["path"], stamp, row["finished"]))
    elif abs(stamp - wanted) > 0.001:
        problems.append("%s: timestamp %r, not finished %r" % (row["path"], stamp, row["finished"]))
if stat.S_IMODE(os.stat(prom).st_mode) != 0o644 or os.listdir(os.path.dirname(prom)) != ["fill_verify.prom"]:
    problems.append("mode %o, folder %r" % (os.stat(prom).st_mode, os.listdir(os.path.dirname(prom))))
print("\n".join(problems))
sys.exit(1 if problems else 0)
