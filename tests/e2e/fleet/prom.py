"""prom.py FILE CSV HOST: FILE, a node_exporter textfile, parses and says of
HOST's targets what summary.csv says."""
import csv, os, re, stat, sys
prom, csv_file, host = sys.argv[1:]
samples, typed = {}, set()
text = open(prom, "rb").read().decode("utf-8")
for line in text.split("\n")[:-1]:
    if line.startswith("# HELP "):
        continue
    match = re.fullmatch(r"# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|untyped)", line)
    if match:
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
    samples[(match.group(1), tuple(sorted(labels)))] = float(match.group(3))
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
    if ("fill_verify_last_run_timestamp_seconds", key) not in samples:
        problems.append("%s has no timestamp" % row["path"])
if stat.S_IMODE(os.stat(prom).st_mode) != 0o644 or os.listdir(os.path.dirname(prom)) != ["fill_verify.prom"]:
    problems.append("mode %o, folder %r" % (os.stat(prom).st_mode, os.listdir(os.path.dirname(prom))))
print("\n".join(problems))
sys.exit(1 if problems else 0)
