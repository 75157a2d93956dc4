# A fleet on this machine: the playbook ansible/fill_verify.yml run against
# two sshd of the test's own on loopback addresses (key login as root) and
# one address where nothing listens, with the targets of the table below.
# summary.csv and junit.xml are parsed and compared with the table exactly;
# the play must fail (not every target passed) after writing both; two runs of
# one host must overlap in time; the refused block device and the hosts that
# may not run keep their bytes; the play shows progress at each poll. The
# role and playbook are checked with ansible-lint (production profile,
# offline) and ansible-playbook --syntax-check first.
. "$(dirname "$0")/lib.sh"
# Ansible refuses to start unless the locale's encoding is UTF-8; C.UTF-8
# keeps the untranslated messages of the C locale that lib.sh sets.
export LC_ALL=C.UTF-8

require_root "sshd logins as root, loop devices, tmpfs and FUSE mounts"
for command in ansible-playbook ansible-lint ssh ssh-keygen python3 losetup; do
	require_command "$command" "the fleet test"
done
[ -x /usr/sbin/sshd ] || skip "needs /usr/sbin/sshd (package openssh-server)"
: "${SOURCE_DIR:?SOURCE_DIR must name the source tree}"
ansible_dir="$SOURCE_DIR/ansible"

echo "== ansible-lint and the syntax check"
# --offline: no schema refresh and no collection installs (no network here).
check "ansible-lint --profile production is clean" logged "$scratch/lint.log" \
	env -C "$ansible_dir" timeout 300 ansible-lint --offline --profile production fill_verify.yml roles/fill_verify
check "ansible-playbook --syntax-check is clean" logged "$scratch/syntax.log" \
	ansible-playbook --syntax-check -i localhost, "$ansible_dir/fill_verify.yml"

echo "== the storage of the fleet"
mount_ext4 "$scratch/ext4" 256
mount_ext4 "$scratch/small" 16
mount_tmpfs "$scratch/tmpfs" 400m
# A file whose bytes from CHANGED on read back inverted, three of them.
CHANGED=$((2 * 4 * MIB + 5))
mount_fault_fs "$scratch/fault" serve_direct change_at=$CHANGED change_bytes=3
# A block device, through a symlink, with bytes that must stay as they are.
head -c $((8 * MIB)) /dev/urandom >"$scratch/disk.img"
attach_loop "$scratch/disk.img"
ln -s "$LOOP" "$scratch/disk"
disk_sum=$(sha256sum <"$scratch/disk.img")

echo "== the release folders"
arch=$(uname -m)
binary="fill_verify-$arch"
make_release()
{
	mkdir -p "$1"
	cp "$FILL_VERIFY" "$1/$binary"
	(cd "$1" && sha256sum "$binary" >SHA256SUMS)
}
make_release "$scratch/dist"
# One changed byte in the binary, its SHA256SUMS left as it was.
make_release "$scratch/dist-corrupt"
printf '\x7e' | dd of="$scratch/dist-corrupt/$binary" bs=1 seek=4000 conv=notrunc status=none
# A release without a binary for this architecture.
mkdir -p "$scratch/dist-other"
cp "$scratch/dist/SHA256SUMS" "$scratch/dist-other/SHA256SUMS"
sed -i "s/$binary\$/fill_verify-none/" "$scratch/dist-other/SHA256SUMS"

echo "== two sshd on loopback"
ssh_dir="$scratch/ssh"
mkdir -m 700 "$ssh_dir" "$scratch/cp"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key" || exit 1
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/client_key" || exit 1
cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
# Addresses and a port of this run's own: 127.0.0.N, N+1 with an sshd each,
# N+2 with none.
octet=$((20 + $$ % 200))
port=$((20000 + $$ % 20000))
address=(127.0.0.$octet 127.0.0.$((octet + 1)) 127.0.0.$((octet + 2)))
sshd_pids=()
fleet_cleanup()
{
	local socket pid
	for socket in "$scratch"/cp/*; do
		[ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit fleet >/dev/null 2>&1
	done
	for pid in "${sshd_pids[@]}"; do
		kill "$pid" 2>/dev/null
	done
}
before_cleanup+=(fleet_cleanup)
# sshd wants its privilege separation folder.
mkdir -p /run/sshd
start_sshd()
{
	local name=$1 listen=$2 tries
	cat >"$ssh_dir/$name.conf" <<-EOF
		ListenAddress $listen:$port
		HostKey $ssh_dir/host_key
		PidFile $ssh_dir/$name.pid
		AuthorizedKeysFile $ssh_dir/authorized_keys
		PermitRootLogin prohibit-password
		PubkeyAuthentication yes
		PasswordAuthentication no
		KbdInteractiveAuthentication no
		UsePAM no
		StrictModes no
		Subsystem sftp internal-sftp
	EOF
	/usr/sbin/sshd -f "$ssh_dir/$name.conf" -E "$ssh_dir/$name.log" || {
		cat "$ssh_dir/$name.log"
		skip "sshd cannot listen on $listen:$port"
	}
	for ((tries = 0; tries < 50; tries++)); do
		[ -s "$ssh_dir/$name.pid" ] && break
		sleep 0.1
	done
	sshd_pids+=("$(cat "$ssh_dir/$name.pid")")
}
start_sshd one "${address[0]}"
start_sshd two "${address[1]}"
if (exec 3<>"/dev/tcp/${address[2]}/$port") 2>/dev/null; then
	skip "something listens on ${address[2]}:$port, which must stay silent"
fi

echo "== inventory"
# The table: host, path, megabytes, result, exit status, and for PASS and
# FAIL the tool's whole output, for ERROR the reason. beta's /dev/null run
# (bounded mode on a character device) would take hours: its time limit
# stops it, long enough after the start for the play to show it at a poll.
ext4_file="$scratch/ext4/fv.bin"
tmpfs_file="$scratch/tmpfs/alpha.bin"
fill_file="$scratch/small/fv.bin"
fault_file="$scratch/fault/fv.bin"
missing_file="$scratch/missing/fv.bin"
mismatch=$(reference_bytes $CHANGED 3 | od -An -v -tu1 | tr -s ' ' '\n' |
	awk -v base=$((CHANGED % (4 * MIB))) 'NF { print base + n++, $1, 255 - $1 }' | listing)
table=(
	"alpha|$ext4_file|200|PASS|0|$(bounded_head 200)$PASS"
	"alpha|$tmpfs_file|300|PASS|0|$(bounded_head 300)$PASS"
	"alpha|$fill_file|0|PASS|0|${FILL_HEAD}File system full\\n$PASS"
	"alpha|$fault_file|12|FAIL|255|$(bounded_head 12)${mismatch}Read back failed to match\\n$FAIL"
	"alpha|$missing_file|1|FAIL|255|$(bounded_head 1)start_tests: error 2 opening file descriptor for '$missing_file'Failed to open file $missing_file\\n$FAIL"
	"alpha|$scratch/disk|1|ERROR||refused: $scratch/disk is a block device; set fill_verify_allow_block_devices to true to overwrite it"
	"beta|/dev/null|2000000000|ERROR||timed out after 45 seconds"
	"beta|$scratch/tmpfs/beta.bin|4|PASS|0|$(bounded_head 4)$PASS"
	"gamma|$scratch/tmpfs/gamma.bin|1|ERROR||bad checksum: $binary does not match its line in $scratch/dist-corrupt/SHA256SUMS"
	"delta|$scratch/tmpfs/delta.bin|1|ERROR||no binary for architecture $arch: $scratch/dist-other/$binary is missing"
	"omega|$scratch/tmpfs/omega.bin|1|ERROR||unreachable host: "
)
inventory="$scratch/inventory"
mkdir -p "$inventory/host_vars" "$inventory/group_vars"
cat >"$inventory/hosts.ini" <<EOF
[fleet]
alpha ansible_host=${address[0]}
beta ansible_host=${address[1]}
gamma ansible_host=${address[1]}
delta ansible_host=${address[0]}
omega ansible_host=${address[2]}

[fleet:vars]
ansible_port=$port
ansible_user=root
ansible_ssh_private_key_file=$ssh_dir/client_key
ansible_python_interpreter=/usr/bin/python3
EOF
cat >"$inventory/group_vars/all.yml" <<EOF
fill_verify_release_dir: $scratch/dist
fill_verify_report_dir: $scratch/report
fill_verify_work_dir: "$scratch/hosts/{{ inventory_hostname }}"
fill_verify_poll_interval: 1
fill_verify_timeout: 120
EOF
for row in "${table[@]}"; do
	IFS='|' read -r host path megabytes _ <<<"$row"
	file="$inventory/host_vars/$host.yml"
	[ -e "$file" ] || echo "fill_verify_targets:" >"$file"
	echo "  - {path: \"$path\", megabytes: $megabytes}" >>"$file"
done
echo "fill_verify_timeout: 45" >>"$inventory/host_vars/beta.yml"
echo "fill_verify_release_dir: $scratch/dist-corrupt" >>"$inventory/host_vars/gamma.yml"
echo "fill_verify_release_dir: $scratch/dist-other" >>"$inventory/host_vars/delta.yml"
cat >"$scratch/ansible.cfg" <<EOF
[defaults]
forks = 10
retry_files_enabled = False
timeout = 10
[ssh_connection]
pipelining = True
control_path_dir = $scratch/cp
ssh_args = -o ControlMaster=auto -o ControlPersist=120s -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
EOF
printf '%s\n' "${table[@]}" >"$scratch/table"

echo "== the play"
before=$(date +%s)
ANSIBLE_CONFIG="$scratch/ansible.cfg" timeout 600 \
	ansible-playbook -i "$inventory/hosts.ini" "$ansible_dir/fill_verify.yml" >"$scratch/play.log" 2>&1
play_status=$?
after=$(date +%s)
sed 's/^/  /' "$scratch/play.log"
check "the play failed (not every target passed) with status 2" [ "$play_status" = 2 ]
for report in summary.csv junit.xml; do
	echo "  -- $report"
	[ -f "$scratch/report/$report" ] && sed 's/^/  /' "$scratch/report/$report"
done

# report.py TABLE REPORT_DIR BEFORE AFTER: compares summary.csv and junit.xml
# with the table; prints each difference.
cat >"$scratch/report.py" <<'EOF'
import csv, re, sys, xml.etree.ElementTree as ET
from datetime import datetime

table_file, report_dir, before, after = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
problems = []
table = []
with open(table_file, encoding="utf-8") as source:
    for line in source.read().splitlines():
        host, path, megabytes, result, status, text = line.split("|", 5)
        text = text.replace("\\n", "\n")
        table.append(dict(host=host, path=path, megabytes=megabytes, result=result, status=status, text=text))

with open(report_dir + "/summary.csv", newline="", encoding="utf-8") as source:
    rows = list(csv.reader(source))
header = ["host", "path", "megabytes", "result", "exit_status", "started", "finished", "seconds"]
if rows[0] != header:
    problems.append("summary.csv header %r" % rows[0])
rows = [dict(zip(header, row)) for row in rows[1:]]
got = [(r["host"], r["path"], r["megabytes"], r["result"], r["exit_status"]) for r in rows]
want = [(t["host"], t["path"], t["megabytes"], t["result"], t["status"]) for t in table]
if got != want:
    problems.append("summary.csv rows\n  got  %s\n  want %s" % (got, want))

iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
def moment(text):
    return datetime.strptime(text.replace("Z", "+0000"), "%Y-%m-%dT%H:%M:%S.%f%z" if "." in text else "%Y-%m-%dT%H:%M:%S%z").timestamp()
for row, expected in zip(rows, table):
    name = "%s %s" % (row["host"], row["path"])
    ran = expected["result"] != "ERROR" or expected["text"].startswith("timed out")
    if not ran:
        if row["started"] or row["finished"] or row["seconds"]:
            problems.append("%s: times given for a run that never started" % name)
        continue
    if not iso.match(row["started"]) or not iso.match(row["finished"]):
        problems.append("%s: started %r finished %r are not ISO 8601 UTC" % (name, row["started"], row["finished"]))
        continue
    start, end = moment(row["started"]), moment(row["finished"])
    if not (before - 1 <= start <= end <= after + 1):
        problems.append("%s: %s..%s is outside the play's %d..%d" % (name, row["started"], row["finished"], before, after))
    if abs(float(row["seconds"]) - (end - start)) > 0.01:
        problems.append("%s: seconds %s is not finished - started" % (name, row["seconds"]))
    if expected["text"].startswith("timed out") and not 45 <= float(row["seconds"]) < 105:
        problems.append("%s: timed out after %s seconds, not about 45" % (name, row["seconds"]))

root = ET.parse(report_dir + "/junit.xml").getroot()
if root.tag != "testsuites":
    problems.append("junit.xml root is %s" % root.tag)
suites = {suite.get("name"): suite for suite in root.findall("testsuite")}
if sorted(suites) != sorted({t["host"] for t in table}):
    problems.append("testsuites %s" % sorted(suites))
for host, suite in suites.items():
    cases = [case.get("name") for case in suite.findall("testcase")]
    paths = [t["path"] for t in table if t["host"] == host]
    if cases != paths:
        problems.append("testsuite %s has testcases %s, not %s" % (host, cases, paths))
    for count, result in (("tests", None), ("failures", "FAIL"), ("errors", "ERROR")):
        n = len([t for t in table if t["host"] == host and result in (None, t["result"])])
        if suite.get(count) != str(n):
            problems.append("testsuite %s: %s=%s, not %d" % (host, count, suite.get(count), n))
for t in table:
    suite = suites.get(t["host"])
    case = None if suite is None else next((c for c in suite.findall("testcase") if c.get("name") == t["path"]), None)
    name = "%s %s" % (t["host"], t["path"])
    if case is None:
        problems.append("%s: no testcase" % name)
        continue
    failure, error = case.find("failure"), case.find("error")
    if t["result"] == "PASS":
        if failure is not None or error is not None:
            problems.append("%s: PASS with a failure or error element" % name)
        if (case.findtext("system-out") or "") != t["text"]:
            problems.append("%s: system-out %r, not %r" % (name, case.findtext("system-out"), t["text"]))
    elif t["result"] == "FAIL":
        if failure is None or failure.text != t["text"] or error is not None:
            problems.append("%s: failure %r, not the tool's output %r" % (name, None if failure is None else failure.text, t["text"]))
    else:
        if error is None or failure is not None or not error.get("message", "").startswith(t["text"]) or \
                (not t["text"].endswith(": ") and error.get("message") != t["text"]):
            problems.append("%s: error %r, not %r" % (name, None if error is None else error.get("message"), t["text"]))

for problem in problems:
    print("  " + problem)
sys.exit(1 if problems else 0)
EOF
check "summary.csv and junit.xml hold the table's verdicts, outputs and reasons exactly" \
	python3 "$scratch/report.py" "$scratch/table" "$scratch/report" "$before" "$after"

# overlapped CSV HOST PATH PATH: the two targets' runs overlapped in time,
# for at least half of the shorter one.
overlapped()
{
	python3 - "$@" <<-'EOF'
		import csv, sys
		from datetime import datetime
		rows = {(r["host"], r["path"]): r for r in csv.DictReader(open(sys.argv[1], encoding="utf-8"))}
		a, b = rows[(sys.argv[2], sys.argv[3])], rows[(sys.argv[2], sys.argv[4])]
		t = lambda text: datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
		shared = min(t(a["finished"]), t(b["finished"])) - max(t(a["started"]), t(b["started"]))
		print("  %s: %s..%s, %s: %s..%s, overlap %.3f s" % (sys.argv[3], a["started"], a["finished"],
		      sys.argv[4], b["started"], b["finished"], shared))
		shorter = min(t(a["finished"]) - t(a["started"]), t(b["finished"]) - t(b["started"]))
		sys.exit(0 if shared > 0 and shared >= shorter / 2 else 1)
	EOF
}
check "alpha's ext4 and tmpfs runs overlapped in time" \
	overlapped "$scratch/report/summary.csv" alpha "$ext4_file" "$tmpfs_file"
check "the refused block device kept its bytes" \
	[ "$(sha256sum <"$scratch/disk.img")" = "$disk_sum" ]
check "the ext4 test file stays, holding the pattern" same_as_reference "$ext4_file" $((200 * MIB))
# untouched HOST: the host's target file was never made, nothing was copied.
untouched()
{
	[ ! -e "$scratch/tmpfs/$1.bin" ] && [ ! -e "$scratch/hosts/$1" ]
}
check "nothing ran or was copied on the host with the corrupted binary" untouched gamma
check "nothing ran or was copied on the host without a binary" untouched delta
check "the play showed a running target's phase and position at a poll" \
	grep -Eq '\(item=([^)]*; )?/dev/null writing at [0-9]+ MiB \([0-9]+ s\)' "$scratch/play.log"

# A play where every target passes ends with status 0, and its report lists
# only the hosts it ran on.
ANSIBLE_CONFIG="$scratch/ansible.cfg" timeout 600 \
	ansible-playbook -i "$inventory/hosts.ini" "$ansible_dir/fill_verify.yml" --limit beta \
	-e "{\"fill_verify_targets\": [{\"path\": \"$scratch/tmpfs/again.bin\", \"megabytes\": 4}]}" \
	>"$scratch/play2.log" 2>&1
play_status=$?
[ "$play_status" = 0 ] || sed 's/^/  /' "$scratch/play2.log"
check "a play where every target passed ended with status 0" [ "$play_status" = 0 ]
# only_row CSV ROW: the report's one row starts with ROW.
only_row()
{
	python3 - "$@" <<-'EOF'
		import csv, sys
		rows = list(csv.reader(open(sys.argv[1], encoding="utf-8")))[1:]
		print("  rows: %s" % rows)
		sys.exit(0 if len(rows) == 1 and rows[0][:5] == sys.argv[2].split(",") else 1)
	EOF
}
check "its summary.csv has the one target's row" \
	only_row "$scratch/report/summary.csv" "beta,$scratch/tmpfs/again.bin,4,PASS,0"
finish
