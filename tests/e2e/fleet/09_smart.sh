# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: what each target's drive says of itself (SMART) before and after its
# run. sm_replay's smartctl is tests/helpers/smartctl_replay (named by fill_verify_smartctl), which replays real
# drives' outputs for its loop devices: a healthy drive, one whose pending count (ATA 197) rose during the run;
# and a file on tmpfs, on no drive. sm_real asks the real smartctl about a loop device; sm_missing names a
# smartctl that is not there; sm_warn's drive has old UDMA CRC errors (WARN), which fails the play only with
# fill_verify_fail_on_warn. The reports are parsed: summary.csv and junit.xml against a table as the first
# play's, the SMART columns, smartctl's outputs kept per target, the textfile's series, and the page in
# headless Chromium (the failing drive first, the changed attribute before -> after).
echo "== SMART before and after each run"
samples="$SOURCE_DIR/tests/python/smart_samples"
mount_tmpfs "$scratch/smart" 48m
# sm_loop NAME: LOOP, a loop device over an image of 8 MiB of its own.
sm_loop()
{
	truncate -s $((8 * MIB)) "$scratch/smart/$1.img"
	attach_loop "$scratch/smart/$1.img"
}
sm_loop ok && sm_ok=$LOOP
sm_loop bad && sm_bad=$LOOP
sm_loop warn && sm_warn=$LOOP
sm_loop real && sm_real=$LOOP
sm_loop gone && sm_gone=$LOOP
# The stand-in: a link named smartctl in a folder of answers, per device.
replay="$scratch/replay"
mkdir -p "$replay"
ln -s "$SOURCE_DIR/tests/helpers/smartctl_replay" "$replay/smartctl"
cp "$samples/smart-ata.json" "$replay/${sm_ok#/dev/}.before.json"
cp "$samples/smart-ata.json" "$replay/${sm_ok#/dev/}.after.json"
cp "$samples/smart-ata.json" "$replay/${sm_bad#/dev/}.before.json"
"$replay/smartctl" --set 197=8 <"$samples/smart-ata.json" >"$replay/${sm_bad#/dev/}.after.json"
cp "$samples/smart-ata-failed-scrutiny.json" "$replay/${sm_warn#/dev/}.before.json"
cp "$samples/smart-ata-failed-scrutiny.json" "$replay/${sm_warn#/dev/}.after.json"
sm_file="$t/sm_none.bin"
sm_inventory="$scratch/smart_inventory"
mkdir -p "$sm_inventory/host_vars" "$sm_inventory/group_vars"
cat >"$sm_inventory/hosts.ini" <<EOF
[smart]
sm_replay
sm_real
sm_missing
sm_warn

[smart:vars]
ansible_host=${address[0]}
ansible_port=$port
ansible_user=root
ansible_ssh_private_key_file=$ssh_dir/client_key
ansible_python_interpreter=/usr/bin/python3
EOF
cat >"$sm_inventory/group_vars/all.yml" <<EOF
fill_verify_release_dir: $scratch/dist
fill_verify_report_dir: $scratch/report_smart
fill_verify_work_dir: "$scratch/hosts/{{ inventory_hostname }}"
fill_verify_poll_interval: 1
fill_verify_timeout: 120
fill_verify_allow_block_devices: true
EOF
cat >"$sm_inventory/host_vars/sm_replay.yml" <<EOF
fill_verify_smartctl: $replay/smartctl
fill_verify_prometheus_dir: $scratch/prom_smart
fill_verify_targets: [{path: "$sm_ok", megabytes: 4}, {path: "$sm_bad", megabytes: 4}, {path: "$sm_file", megabytes: 1}]
EOF
# smartmontools is installed here: the task that installs it finds it so.
cat >"$sm_inventory/host_vars/sm_real.yml" <<EOF
fill_verify_install_smartmontools: true
fill_verify_targets: [{path: "$sm_real", megabytes: 4}]
EOF
cat >"$sm_inventory/host_vars/sm_missing.yml" <<EOF
fill_verify_smartctl: $scratch/no_smartctl/smartctl
fill_verify_targets: [{path: "$sm_gone", megabytes: 4}]
EOF
cat >"$sm_inventory/host_vars/sm_warn.yml" <<EOF
fill_verify_smartctl: $replay/smartctl
fill_verify_targets: [{path: "$sm_warn", megabytes: 4}]
EOF
# The real smartctl's own words for a loop device (its first error message).
real_says=$(smartctl --json -x "$sm_real" | python3 -c 'import json, sys
print(next(m["string"] for m in json.load(sys.stdin)["smartctl"]["messages"] if m["severity"] == "error"))')
crc="SMART: WARN: ATA 199 UDMA_CRC_Error_Count was 108 before the run (cable or bridge history)"
sm_table=(
	"sm_replay|$sm_ok|4|PASS|0|$(bounded_head 4)$PASS"
	"sm_replay|$sm_bad|4|FAIL|0|SMART: FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run"
	"sm_replay|$sm_file|1|PASS|0|$(bounded_head 1)$PASS"
	"sm_real|$sm_real|4|PASS|0|$(bounded_head 4)$PASS"
	"sm_missing|$sm_gone|4|PASS|0|$(bounded_head 4)$PASS"
	"sm_warn|$sm_warn|4|WARN|0|$crc"
)
printf '%s\n' "${sm_table[@]}" >"$scratch/smart_table"
# sm_play LOG ARG...: the playbook on the SMART inventory.
sm_play()
{
	local log=$1
	shift
	timeout 900 ansible-playbook -i "$sm_inventory/hosts.ini" "$ansible_dir/fill_verify.yml" "$@" >"$log" 2>&1
}
before=$(date +%s)
sm_play "$scratch/play_smart.log"
play_status=$?
after=$(date +%s)
sed 's/^/  /' "$scratch/play_smart.log"
check "the SMART play failed (the drive whose pending count rose) with status 2" [ "$play_status" = 2 ]
check "summary.csv and junit.xml: a drive whose pending count rose FAILs a run the tool passed, old CRC errors WARN" \
	python3 "$fleet_dir/report.py" "$scratch/smart_table" "$scratch/report_smart/summary.csv" \
	"$scratch/report_smart/junit.xml" "$before" "$after"
smart_run="$scratch/report_smart/$(dirname "$(readlink "$scratch/report_smart/summary.csv")")"
check "the SMART columns in summary.csv, smartctl asked twice per drive, its outputs kept per target" \
	logged "$scratch/smart_columns.log" env PYTHONPATH="$fleet_dir" PYTHONDONTWRITEBYTECODE=1 python3 - \
	"$smart_run" "$replay/calls.log" "$sm_ok" "$sm_bad" "$sm_file" "$sm_real" "$sm_gone" "$sm_warn" \
	"$real_says" "$scratch/no_smartctl/smartctl" <<'EOF'
import csv, json, os, sys
from expecting import host_rows, expect, done
run, calls, ok, bad, file, real, gone, warn, real_says, missing = sys.argv[1:]
keys = ("result", "exit_status", "smart", "smart_reason", "model", "serial", "power_on_hours")
wdc = ["WDC WD140EDFZ-11A0VA0", "9RK1XXXX", "1730"]
rows = host_rows(run + "/summary.csv", "sm_replay")
expect("the healthy drive", [rows[ok][k] for k in keys], ["PASS", "0", "ok", ""] + wdc)
expect("the drive whose pending count rose", [rows[bad][k] for k in keys],
       ["FAIL", "0", "fail", "FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run"] + wdc)
expect("the file on tmpfs", [rows[file][k] for k in keys],
       ["PASS", "0", "none", "no SMART: the file system of %s (tmpfs) is on no block device" % file, "", "", ""])
expect("the real smartctl on a loop device", [host_rows(run + "/summary.csv", "sm_real")[real][k] for k in keys],
       ["PASS", "0", "none", "no SMART: " + real_says, "", "", ""])
expect("a smartctl that is not there", [host_rows(run + "/summary.csv", "sm_missing")[gone][k] for k in keys],
       ["PASS", "0", "none", "no SMART: cannot run %s: No such file or directory" % missing, "", "", ""])
expect("old CRC errors", [host_rows(run + "/summary.csv", "sm_warn")[warn][k] for k in keys],
       ["WARN", "0", "warn", "WARN: ATA 199 UDMA_CRC_Error_Count was 108 before the run (cable or bridge history)",
        "Samsung SSD 840 Series", "S14LNEACC02756X", "19497"])
logged = [json.loads(line) for line in open(calls, encoding="utf-8")]
expect("the stand-in's calls, per device", sorted(logged),
       sorted([["--json", "-x", device] for device in (ok, ok, bad, bad, warn, warn)]))
pending = []
for when in ("before", "after"):
    output = json.load(open("%s/smart/sm_replay.2.%s.json" % (run, when), encoding="utf-8"))
    pending += [e["raw"]["value"] for e in output["ata_smart_attributes"]["table"] if e["id"] == 197]
expect("smart/sm_replay.2.{before,after}.json: the pending count", pending, [0, 8])
real_after = json.load(open("%s/smart/sm_real.1.after.json" % run, encoding="utf-8"))
expect("smart/sm_real.1.after.json: the real smartctl's exit status", real_after["smartctl"]["exit_status"], 1)
expect("no output kept where no smartctl ran", sorted(name for name in os.listdir(run + "/smart")
                                                      if name.startswith(("sm_missing", "sm_replay.3"))), [])
done()
EOF
sed 's/^/  /' "$scratch/smart_columns.log"
check "sm_replay's fill_verify.prom parses and says what summary.csv says of its targets" \
	logged "$scratch/prom_smart.log" python3 "$fleet_dir/prom.py" "$scratch/prom_smart/fill_verify.prom" \
	"$smart_run/summary.csv" sm_replay
sed 's/^/  /' "$scratch/prom_smart.log"
check "sm_replay's fill_verify.prom: a SMART series per attribute the rules read, by device, serial and target" \
	logged "$scratch/prom_smart_series.log" python3 - "$scratch/prom_smart/fill_verify.prom" "$sm_ok" "$sm_bad" \
	"$sm_file" <<'EOF'
import re, sys
prom, ok, bad, file = sys.argv[1:]
samples, types, problems = {}, {}, []
for line in open(prom, encoding="utf-8").read().splitlines():
    match = re.fullmatch(r"# TYPE (\S+) (gauge|counter)", line)
    if match:
        if match[1] in types:
            problems.append("%s typed twice" % match[1])
        types[match[1]] = match[2]
        continue
    if line.startswith("# HELP "):
        continue
    match = re.fullmatch(r'([a-z_]+)\{((?:[a-z_]+="(?:[^"\\]|\\.)*",?)*)\} (\S+)', line)
    if not match or match[1] not in types:
        raise SystemExit("bad line %r" % line)
    labels = tuple(sorted(re.findall(r'([a-z_]+)="((?:[^"\\]|\\.)*)"', match[2])))
    if (match[1], labels) in samples:
        problems.append("a series twice: %r" % line)
    samples[(match[1], labels)] = float(match[3])
def got(name, device, serial, target, **extra):
    labels = (("device", device), ("serial", serial), ("target", target)) + tuple(extra.items())
    return samples.get((name, tuple(sorted(labels))))
for name, device, wanted in (("fill_verify_smart_pending_sectors", ok, 0), ("fill_verify_smart_pending_sectors", bad, 8),
                             ("fill_verify_smart_reallocated_sectors", bad, 0),
                             ("fill_verify_smart_udma_crc_errors_total", bad, 0),
                             ("fill_verify_smart_status_passed", bad, 1),
                             ("fill_verify_smart_power_on_seconds_total", bad, 1730 * 3600)):
    value = got(name, device, "9RK1XXXX", device)
    print("%s %s: %r" % (name, device, value))
    if value != wanted:
        problems.append("%s of %s: %r, not %r" % (name, device, value, wanted))
for device, serial, target, verdict in ((ok, "9RK1XXXX", ok, "ok"), (bad, "9RK1XXXX", bad, "fail"), ("", "", file, "none")):
    for result in ("ok", "warn", "fail", "none"):
        value = got("fill_verify_smart_result", device, serial, target, result=result)
        if value != float(result == verdict):
            problems.append("%s result %s: %r" % (target, result, value))
if types.get("fill_verify_smart_udma_crc_errors_total") != "counter" or \
        types.get("fill_verify_smart_pending_sectors") != "gauge":
    problems.append("types %r" % types)
if [key for key in samples if key[0].startswith("fill_verify_smart_") and key[0] != "fill_verify_smart_result"
        and ("target", file) in key[1]]:
    problems.append("SMART series for the file on no drive")
print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
sed 's/^/  /' "$scratch/prom_smart_series.log"
smart_page="$smart_run/report.html"
browse "file://$smart_page" --dump-dom --screenshot="$scratch/smart.png" --window-size=1280,900 \
	>"$scratch/smart_dom.html"
check "the page in Chromium: the drives, the failing one first, its changed attribute before -> after" \
	logged "$scratch/smart_dom.log" python3 - "$scratch/smart_dom.html" "$sm_ok" "$sm_bad" "$sm_file" "$sm_real" \
	"$sm_gone" "$sm_warn" <<'EOF'
import os, sys
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tests", "helpers"))
from dom_tree import read_tree
dom, ok, bad, file, real, gone, warn = sys.argv[1:]
tree = read_tree(dom)
problems = []
body = [e for e in tree.elements if e[0] == "body"][0]
if body[1].get("data-ready") != "yes":
    problems.append("the page's script did not run")
drives = [(i, e) for i, e in enumerate(tree.elements) if e[0] == "section" and e[1].get("class") == "drive"]
order = [(e[1]["data-host"], e[1]["data-path"], e[1]["data-smart"]) for _, e in drives]
print("drives: %r" % order)
if order != [("sm_replay", bad, "fail"), ("sm_warn", warn, "warn"), ("sm_replay", ok, "ok"),
             ("sm_replay", file, "none"), ("sm_real", real, "none"), ("sm_missing", gone, "none")]:
    problems.append("the drives' order %r" % order)
start = drives[0][0]
end = drives[1][0]
changes = [[c[2] for c in tree.elements[i + 1:i + 4]] for i in range(start, end)
           if tree.elements[i][0] == "tr" and tree.elements[i][1].get("class") == "change"]
print("the failing drive's changes: %r" % changes)
if changes != [["ATA 197 Current_Pending_Sector", "0", "8"]]:
    problems.append("the failing drive's changes %r" % changes)
if "FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run" not in drives[0][1][2]:
    problems.append("the failing drive's reason is not shown: %r" % drives[0][1][2])
for _, drive in drives[2:3]:
    if "No attribute the rules read changed during the run." not in drive[2]:
        problems.append("the healthy drive: %r" % drive[2])
print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
sed 's/^/  /' "$scratch/smart_dom.log"

# The WARN alone: the play passes, unless fill_verify_fail_on_warn is set.
sm_play "$scratch/play_warn.log" --limit sm_warn
warn_status=$?
sed 's/^/  /' "$scratch/play_warn.log"
sm_play "$scratch/play_warn_fails.log" --limit sm_warn -e fill_verify_fail_on_warn=true
strict_status=$?
sed 's/^/  /' "$scratch/play_warn_fails.log"
check "a WARN alone: the play ends with status 0, and 2 with fill_verify_fail_on_warn" \
	[ "$warn_status:$strict_status" = 0:2 ]
check "the WARN is no pass in the play's own count" grep -q "0 of 1 targets passed, 1 warned" "$scratch/play_warn.log"

# The first play's rows: SMART asked of every target that ran (the real
# smartctl, on loop devices, tmpfs and FUSE here), of none that did not.
check "the first play asked the real smartctl about every target that ran, and about no other" \
	logged "$scratch/smart_first.log" env PYTHONPATH="$fleet_dir" PYTHONDONTWRITEBYTECODE=1 python3 - \
	"$scratch/report/$first_run/summary.csv" "$ext4_file" "$(findmnt -no SOURCE "$scratch/ext4")" "$tmpfs_file" \
	"$fault_file" "$scratch/disk" <<'EOF'
import csv, sys
from expecting import host_rows, expect, done
csv_file, ext4, ext4_device, tmpfs, fault, disk = sys.argv[1:]
rows = host_rows(csv_file, "alpha")
keys = ("result", "smart", "smart_reason")
expect("alpha's file on a loop-mounted ext4", [rows[ext4][k] for k in keys],
       ["PASS", "none", "no SMART: %s: Unable to detect device type" % ext4_device])
expect("alpha's file on tmpfs", [rows[tmpfs][k] for k in keys],
       ["PASS", "none", "no SMART: the file system of %s (tmpfs) is on no block device" % tmpfs])
expect("alpha's file on FUSE", [rows[fault][k] for k in keys],
       ["FAIL", "none", "no SMART: the file system of %s (fuse.fault_fs) is on no block device" % fault])
expect("alpha's refused block device", [rows[disk][k] for k in keys], ["ERROR", "", ""])
every = list(csv.DictReader(open(csv_file, newline="", encoding="utf-8")))
expect("rows that ran without a SMART verdict, or that did not run with one",
       [(r["host"], r["path"]) for r in every
        if bool(r["started"]) != (r["smart"] in ("ok", "warn", "fail", "none"))], [])
done()
EOF
sed 's/^/  /' "$scratch/smart_first.log"
