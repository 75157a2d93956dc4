"""What the checks of one host's rows in summary.csv share."""
import csv, sys
MIB = 1048576
problems = []
def host_rows(csv_file, host):
    """summary.csv's rows of host, by path."""
    return {r["path"]: r for r in csv.DictReader(open(csv_file, newline="", encoding="utf-8")) if r["host"] == host}
def expect(what, actual, wanted):
    print("%s: %r" % (what, actual))
    if actual != wanted:
        problems.append("%s: %r, expected %r" % (what, actual, wanted))
def done():
    print("\n".join(problems))
    sys.exit(1 if problems else 0)
