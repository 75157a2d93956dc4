# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after 07_interrupted.sh: the junit.xml of the play that stopped mu's run.
echo "== junit.xml of the play that stopped a run"
check "the stopped target is an error in junit.xml with its reason, not a passed testcase" \
	logged "$scratch/stopped_junit.log" python3 - "$scratch/report/junit.xml" "$long/mu.bin" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = root.findall("testsuite")
cases = [(suite.get("name"), case) for suite in suites for case in suite.findall("testcase")]
print([(name, case.get("name"), [(child.tag, child.get("message")) for child in case]) for name, case in cases])
wanted = [("mu", sys.argv[2], [("error", "STOPPED: not run: fill_verify_stop is set")])]
got = [(name, case.get("name"), [(child.tag, child.get("message")) for child in case if child.tag != "system-out"])
       for name, case in cases]
counts = [(suite.get("tests"), suite.get("failures"), suite.get("errors"), suite.get("skipped")) for suite in suites]
sys.exit(0 if got == wanted and counts == [("1", "0", "1", "0")] else 1)
PY
sed 's/^/  /' "$scratch/stopped_junit.log"
