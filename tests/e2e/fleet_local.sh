# The fleet role in seconds, without sshd: the playbook ansible/fill_verify.yml
# on hosts of ansible_connection local, each a case: runs that pass and fail,
# paths, tool output and a failure's message holding Jinja's {{ }} (data
# from a host or a failed task, never templated: such a message once
# crashed the report), a directory the runner's preflight refuses (before a
# target that runs, whose row must stay its own), settings as text,
# a mode the argument_specs refuses, a release whose binary does not match
# SHA256SUMS. summary.csv and junit.xml are compared with the table by
# fleet/report.py, as the fleet test compares its own. The quick feedback
# for a change to the runner, the row module or the plugins; the fleet test
# (heavy) runs the rest over ssh.
. "$(dirname "$0")/lib.sh"
# Ansible refuses to start unless the locale's encoding is UTF-8.
export LC_ALL=C.UTF-8

require_command ansible-playbook "the fleet role"
require_command python3 "the report's comparison"
: "${SOURCE_DIR:?SOURCE_DIR must name the source tree}"
requirements_done

s=$scratch
arch=$(uname -m)
binary="fill_verify-$arch"
mkdir "$s/dist" "$s/dist-corrupt"
cp "$FILL_VERIFY" "$s/dist/$binary"
(cd "$s/dist" && sha256sum "$binary" >SHA256SUMS)
cp "$s/dist/SHA256SUMS" "$s/dist-corrupt/"
cp "$FILL_VERIFY" "$s/dist-corrupt/$binary"
printf '\x7e' | dd of="$s/dist-corrupt/$binary" bs=1 seek=4000 conv=notrunc status=none
mkdir "$s/dir{{ }}"
missing="$s/missing/{{ }}.bin"
# no_folder PATH: the tool's reason for a file in a folder that does not exist.
no_folder()
{
	printf "fill_verify: cannot create '%s' (No such file or directory): its folder does not exist; create it or correct the path" "$1"
}
# The table, as fleet.sh's: host|path|megabytes|result|exit status|the tool's
# output (PASS, FAIL) or the reason (ERROR; ending in * a prefix). A file in
# a missing folder is ERROR with the tool's reason: it opened nothing.
table=(
	"q_run|$s/ok.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"q_run|$missing|1|ERROR|255|$(no_folder "$missing")"
	"q_run|$s/dir{{ }}|1|ERROR||refused: $s/dir{{ }} is a directory"
	"q_run|$s/{{ nope }}.bin|2|PASS|0|$(bounded_head 2)$PASS"
	"q_text|$s/text.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"q_mode||-|ERROR||no result from the host: the play stopped on it: Validation of arguments failed:*"
	"q_sum|$s/sum.bin|1|ERROR||bad checksum: $binary does not match its line in $s/dist-corrupt/SHA256SUMS"
	"q_brace|$s/brace.bin|1|ERROR||fill_verify_keep_files must be true or false, not '{{ }}'"
	"q_often|$s/often.bin|1|ERROR||fill_verify_poll_interval must be a whole number of at least 1, not 'often'"
)
printf '%s\n' "${table[@]}" >"$s/table"
mkdir -p "$s/inventory/host_vars" "$s/inventory/group_vars"
{
	echo "[fleet]"
	for host in q_run q_text q_mode q_sum q_brace q_often; do
		echo "$host ansible_connection=local ansible_python_interpreter=/usr/bin/python3"
	done
} >"$s/inventory/hosts.ini"
cat >"$s/inventory/group_vars/all.yml" <<-EOF
	fill_verify_release_dir: $s/dist
	fill_verify_report_dir: $s/report
	fill_verify_work_dir: "$s/hosts/{{ inventory_hostname }}"
	fill_verify_poll_interval: 1
	fill_verify_timeout: 120
	fill_verify_become: false
	# No SMART here: the machine's own disk would have a say in the
	# verdicts (the fleet test asks drives it made).
	fill_verify_smartctl: ""
EOF
# Paths that hold {{ }} are !unsafe: the user's own settings are templated.
cat >"$s/inventory/host_vars/q_run.yml" <<-EOF
	fill_verify_targets:
	  - {path: "$s/ok.bin", megabytes: 1}
	  - {path: !unsafe "$missing", megabytes: 1}
	  - {path: !unsafe "$s/dir{{ }}", megabytes: 1}
	  - {path: !unsafe "$s/{{ nope }}.bin", megabytes: 2}
EOF
cat >"$s/inventory/host_vars/q_text.yml" <<-EOF
	fill_verify_targets: [{path: "$s/text.bin", megabytes: "1"}]
	fill_verify_timeout: " 3600 "
	fill_verify_poll_interval: "1"
	fill_verify_keep_files: "no"
EOF
cat >"$s/inventory/host_vars/q_mode.yml" <<-EOF
	fill_verify_targets: [{path: "$s/mode.bin", megabytes: 1}]
	fill_verify_mode: read
EOF
# A boolean and a number of the wrong type (the role README's own example
# of a number as text, misspelled): the row names the reason, quoting the
# value as it is.
cat >"$s/inventory/host_vars/q_brace.yml" <<-EOF
	fill_verify_targets: [{path: "$s/brace.bin", megabytes: 1}]
	fill_verify_keep_files: !unsafe "{{ }}"
EOF
cat >"$s/inventory/host_vars/q_often.yml" <<-EOF
	fill_verify_targets: [{path: "$s/often.bin", megabytes: 1}]
	fill_verify_poll_interval: often
EOF
cat >"$s/inventory/host_vars/q_sum.yml" <<-EOF
	fill_verify_targets: [{path: "$s/sum.bin", megabytes: 1}]
	fill_verify_release_dir: $s/dist-corrupt
EOF

echo "== the play"
before=$(date +%s)
timeout 900 ansible-playbook -i "$s/inventory/hosts.ini" "$SOURCE_DIR/ansible/fill_verify.yml" >"$s/play.log" 2>&1
play_status=$?
after=$(date +%s)
sed 's/^/  /' "$s/play.log"
check "the play failed (not every target passed) with status 2" [ "$play_status" = 2 ]
check "summary.csv and junit.xml hold the table's verdicts, outputs and reasons exactly" \
	python3 "$SOURCE_DIR/tests/e2e/fleet/report.py" "$s/table" "$s/report/summary.csv" "$s/report/junit.xml" \
	"$before" "$after"
check "the play showed each verdict, the {{ }} of the host's data as it is" \
	grep -qxF "q_run $missing ERROR: $(no_folder "$missing")" "$s/play.log"
check "the failure's message holding {{ }} is q_mode's reason in summary.csv, as it was" \
	python3 -c 'import csv, sys
rows = {r["host"]: r for r in csv.DictReader(open(sys.argv[1], newline="", encoding="utf-8"))}
sys.exit(0 if "got: read" in rows["q_mode"]["reason"] else 1)' "$s/report/summary.csv"
check "each host that did not pass failed itself, naming its targets; the one that passed did not" \
	bash -c 'for host in q_run q_mode q_sum q_brace q_often; do
		grep -q "^$host  *: .* failed=1 " "$1" || exit 1
	done
	grep -q "^q_text  *: .* failed=0 " "$1" && grep -qF "fatal: [q_sum]: FAILED! => {\"changed\": false, \"msg\": \"1 of 1 targets of q_sum did not pass: $2/sum.bin ERROR (bad checksum:" "$1" &&
		! grep -q "assertion" "$1"' - "$s/play.log" "$s"
check "the run's folder, its programs and scripts with it, was removed after the run; nothing else was left in the work folder" \
	bash -c 'cd "$1" && [ -z "$(ls runs)" ] && [ ! -e fill_verify ] && [ ! -e fill_verify_runner.py ]' - "$s/hosts/q_run"
check "nothing was copied for the hosts refused by their arguments or their checksum" \
	bash -c '[ ! -e "$1/hosts/q_mode" ] && [ ! -e "$1/hosts/q_sum" ] && [ ! -e "$1/hosts/q_brace" ] && [ ! -e "$1/hosts/q_often" ]' - "$s"
finish
