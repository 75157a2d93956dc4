# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: the look-only tag on a block device, two names for one machine, a host
# that goes away after a verdict, a frozen host, --check with fill_verify_stop.
echo "== the look-only tag, two names for one machine, a host lost after a verdict, a frozen host"
# Hosts of this scenario's own:
#   p_tag      the block device, allowed, under --tags fill_verify_check
#   p_alias1/2 one machine and one work folder under two names, p_alias2's
#              release a tool that always fails
#   p_lost     its own sshd, killed (with its sessions) once the first of
#              its two targets has its verdict
#   p_frozen   its own sshd, stopped (SIGSTOP, with its sessions) mid-run
start_sshd lost "${address[0]}" $((port + 2))
start_sshd frozen "${address[0]}" $((port + 3))
lost_sshd=${sshd_pids[-2]}
frozen_sshd=${sshd_pids[-1]}
make_release "$scratch/dist-fails"
printf '#!/bin/sh\n[ "$1" = --version ] && { echo "always fails"; exit 0; }\necho RESULT:FAIL\nexit 255\n' \
	>"$scratch/dist-fails/$binary"
(cd "$scratch/dist-fails" && sha256sum "$binary" "fill_verify_check-$arch" "fill_verify_probe-$arch" >SHA256SUMS)
cat >>"$inventory/hosts.ini" <<EOF

[fleet]
p_tag ansible_host=${address[0]}
p_alias1 ansible_host=${address[0]}
p_alias2 ansible_host=${address[0]}
p_lost ansible_host=${address[0]} ansible_port=$((port + 2))
p_frozen ansible_host=${address[0]} ansible_port=$((port + 3))
EOF
cat >"$inventory/host_vars/p_tag.yml" <<EOF
{"fill_verify_targets": [{"path": "$scratch/disk", "megabytes": 1}], "fill_verify_allow_block_devices": true}
EOF
for host in p_alias1 p_alias2; do
	cat >"$inventory/host_vars/$host.yml" <<-EOF
		{"fill_verify_targets": [{"path": "$t/$host.bin", "megabytes": 1}], "fill_verify_work_dir": "$scratch/hosts/p_alias"}
	EOF
done
echo '{"fill_verify_release_dir": "'"$scratch/dist-fails"'"}' | python3 -c 'import json, sys
data = json.load(open(sys.argv[1])); data.update(json.load(sys.stdin)); json.dump(data, open(sys.argv[1], "w"))' \
	"$inventory/host_vars/p_alias2.yml"
cat >"$inventory/host_vars/p_lost.yml" <<EOF
{"fill_verify_targets": [{"path": "$t/p_lost.bin", "megabytes": 1}, {"path": "$long/p_lost.bin", "megabytes": 2000000000}],
 "fill_verify_timeout": 30, "fill_verify_poll_retries": 3}
EOF
cat >"$inventory/host_vars/p_frozen.yml" <<EOF
{"fill_verify_targets": [{"path": "$long/p_frozen.bin", "megabytes": 2000000000}],
 "fill_verify_timeout": 30, "fill_verify_poll_retries": 3}
EOF

play "$scratch/play_e1.log" "$ansible_dir/fill_verify.yml" --limit p_tag --tags fill_verify_check
play_status=$?
sed 's/^/  /' "$scratch/play_e1.log"
check "--tags fill_verify_check on an allowed block device: PLANNED, status 2, nothing copied" \
	bash -c '[ "$1" = 2 ] && [ ! -e "$3" ] && python3 -c "import csv, sys
rows = [(r[\"host\"], r[\"path\"], r[\"result\"], r[\"reason\"]) for r in csv.DictReader(open(sys.argv[1], encoding=\"utf-8\"))]
sys.exit(rows != [(\"p_tag\", sys.argv[2], \"PLANNED\", \"would run: %s 1 (check mode)\" % sys.argv[2])])" "$4/summary.csv" "$2"' \
	- "$play_status" "$scratch/disk" "$scratch/hosts/p_tag" "$scratch/report"
check "--tags fill_verify_check left the block device's bytes as they were" \
	[ "$(sha256sum <"$scratch/disk.img")" = "$disk_sum" ]

play "$scratch/play_e2.log" "$ansible_dir/fill_verify.yml" --limit p_alias1,p_alias2
play_status=$?
sed 's/^/  /' "$scratch/play_e2.log"
{
	echo "p_alias1|$t/p_alias1.bin|1|PASS|0|$(bounded_head 1)$PASS"
	echo "p_alias2|$t/p_alias2.bin|1|FAIL|255|RESULT:FAIL\\n"
} >"$scratch/table_e2"
check "two names for one machine and work folder each ran their own release's tool" \
	bash -c '[ "$1" = 2 ] && python3 "$2" "$3" "$4/summary.csv" "$4/junit.xml"' - "$play_status" \
	"$fleet_dir/report.py" "$scratch/table_e2" "$scratch/report"
check "each host that did not pass failed itself in the recap, naming its target; the other did not" \
	bash -c 'grep -q "^p_alias2  *: .* failed=1 " "$1" && grep -q "^p_alias1  *: .* failed=0 " "$1" &&
		grep -qF "1 of 1 targets of p_alias2 did not pass: $2 FAIL" "$1" && ! grep -q "assertion" "$1"' \
	- "$scratch/play_e2.log" "$t/p_alias2.bin"

play "$scratch/play_e3.log" "$ansible_dir/fill_verify.yml" --limit p_lost,p_frozen &
play_e3=$!
stray_pids+=("$play_e3")
if watching "$scratch/play_e3.log" p_lost p_frozen; then
	stray_pids+=("$(state_field p_lost 's["entries"][1]["pid"]')" "$(state_field p_frozen 's["entries"][0]["pid"]')")
	for ((tries = 0; tries < 600; tries++)); do
		[ "$(state_field p_lost 's["entries"][0]["ended"]')" = True ] && break
		sleep 0.1
	done
	# A poll that has seen the verdict.
	for ((tries = 0; tries < 600; tries++)); do
		grep -q "^p_lost: $long/p_lost.bin: writing" "$scratch/play_e3.log" && break
		sleep 0.1
	done
	sleep 2
	# shellcheck disable=SC2046 # the sessions' pids, one word each
	kill "$lost_sshd" $(pgrep -P "$lost_sshd")
	# shellcheck disable=SC2046
	kill -STOP "$frozen_sshd" $(pgrep -P "$frozen_sshd")
fi
wait "$play_e3"
play_status=$?
# shellcheck disable=SC2046
kill -CONT "$frozen_sshd" $(pgrep -P "$frozen_sshd")
sed 's/^/  /' "$scratch/play_e3.log"
{
	echo "p_lost|$t/p_lost.bin|1|PASS|0|$(bounded_head 1)$PASS"
	echo "p_lost|$long/p_lost.bin|2000000000|ERROR||the host stopped answering (*"
	echo "p_frozen|$long/p_frozen.bin|2000000000|ERROR||the host stopped answering (*"
} >"$scratch/table_e3"
check "the lost host kept the verdict it had; its unfinished target and the frozen host's are ERROR" \
	bash -c '[ "$1" = 2 ] && python3 "$2" "$3" "$4/summary.csv" "$4/junit.xml"' - "$play_status" \
	"$fleet_dir/report.py" "$scratch/table_e3" "$scratch/report"
check "the frozen host's poll ended at its time limit and the host was given up while it stayed frozen" \
	grep -q '^p_frozen: poll failed (1 in a row, [0-9]* s without an answer; given up after 3 s): no answer within 31 seconds$' \
	"$scratch/play_e3.log"

play "$scratch/play_e4.log" --check fill_verify.fill_verify.fill_verify --limit xi -e fill_verify_stop=true
play_status=$?
sed 's/^/  /' "$scratch/play_e4.log"
check "--check with fill_verify_stop=true got through stop.yml: STOPPED, status 2" \
	bash -c '[ "$1" = 2 ] && grep -qxF "xi $2 STOPPED: not run: fill_verify_stop is set" "$3" &&
		grep -q "^xi  *: ok=[0-9]* .* failed=1 " "$3"' - "$play_status" "$t/xi.bin" "$scratch/play_e4.log"
