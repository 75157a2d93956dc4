#!/usr/bin/env bash
# The fleet play's cost on the controller per host: for 1, 8 and 20 hosts,
# each a loopback address of an sshd of the bench's own (127.0.0.N, one ssh
# connection per host as on a real fleet) with one 4 MiB target on a tmpfs,
# the play's wall time, the controller's processor time (user + system of
# ansible-playbook and everything it starts: its workers, ssh and the ssh
# connections it leaves open, counted by a cpuacct cgroup of the play's own)
# and the ssh programs it ran (a wrapper first on PATH counts them). Ansible's
# own defaults otherwise (no pipelining unless the role asks for it). Run as
# root from the top of the repository, after a release build:
#
#   sudo bash bench/fleet_overhead.sh [ANSIBLE_DIR] [HOSTS...]
#
# ANSIBLE_DIR (default ansible/) holds fill_verify.yml: give an older
# checkout's to compare (git archive main ansible | tar -x -C DIR). HOSTS
# defaults to 1 8 20. FILL_VERIFY names another binary. The last line is the
# cost of each host beyond the first. FLEET_OVERHEAD_LOGS names a folder that
# receives the plays' logs: (figure at most hosts - figure at 1
# host) / (most hosts - 1).
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
ansible_dir=$(realpath "${1:-$project/ansible}")
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8 20)
binary=${FILL_VERIFY:-$project/build/release/fill_verify}
[ -x "$binary" ] || { echo "no $binary: build the release preset first" >&2; exit 2; }
[ -x /usr/sbin/sshd ] || { echo "needs /usr/sbin/sshd" >&2; exit 2; }
cgroup_root=/sys/fs/cgroup/cpuacct
# A group of our own is the requirement, made rather than assumed from
# [ -w ], which root passes whatever the controller allows.
group=$(mktemp -d "$cgroup_root/fleet_overhead.XXXXXX" 2>/dev/null) ||
	{ echo "needs the cpuacct cgroup at $cgroup_root (cannot make a group there)" >&2; exit 2; }
work=$(mktemp -d /tmp/fleet_overhead.XXXXXX)
mounted=
sshd_pids=()
finish()
{
	for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
	for socket in "$work"/cp/*; do
		[ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit bench >/dev/null 2>&1
	done
	[ -z "$mounted" ] || umount "$work/targets"
	rmdir "$group" 2>/dev/null || true
	[ -z "${FLEET_OVERHEAD_LOGS:-}" ] || cp "$work"/play.*.log "$FLEET_OVERHEAD_LOGS"/ 2>/dev/null || true
	rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/dist" "$work/targets" "$work/bin" "$work/ssh" "$work/cp"
chmod 700 "$work/ssh" "$work/cp"
cp "$binary" "$work/dist/fill_verify-$(uname -m)"
(cd "$work/dist" && sha256sum "fill_verify-$(uname -m)" >SHA256SUMS)
mount -t tmpfs -o size=200m tmpfs "$work/targets"
mounted=1

# ssh, counted: every ssh, sftp and scp the play runs (each of the two
# others is an ssh connection of its own).
for program in ssh sftp scp; do
	printf '#!/bin/sh\necho %s >>"%s/ssh.count"\nexec %s "$@"\n' "$program" "$work" "$(command -v "$program")" \
		>"$work/bin/$program"
	chmod 755 "$work/bin/$program"
done

# The hosts' addresses, 127.0.0.BASE+1 on, and a port of the bench's own.
max=0
for count in "${counts[@]}"; do [ "$count" -le "$max" ] || max=$count; done
base=$((100 + $$ % 100))
port=$((40000 + $$ % 10000))
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
mkdir -p /run/sshd
# An sshd listens on at most 16 addresses: one per 16 hosts.
for ((first = 1; first <= max; first += 16)); do
	conf="$work/ssh/sshd.$first"
	{
		for ((h = first; h <= max && h < first + 16; h++)); do
			echo "ListenAddress 127.0.$(((base + h) / 250)).$(((base + h) % 250 + 1)):$port"
		done
		cat <<-EOF
			HostKey $work/ssh/host_key
			PidFile $conf.pid
			AuthorizedKeysFile $work/ssh/authorized_keys
			PermitRootLogin prohibit-password
			PasswordAuthentication no
			KbdInteractiveAuthentication no
			UsePAM no
			StrictModes no
			MaxStartups 100
			Subsystem sftp internal-sftp
			SetEnv SHLVL=1
		EOF
	} >"$conf.conf"
	/usr/sbin/sshd -f "$conf.conf" -E "$conf.log"
	for ((tries = 0; tries < 300; tries++)); do
		[ -s "$conf.pid" ] && break
		sleep 0.1
	done
	[ -s "$conf.pid" ] || { cat "$conf.log"; exit 1; }
	sshd_pids+=("$(cat "$conf.pid")")
done

cat >"$work/ansible.cfg" <<EOF
[defaults]
forks = 20
retry_files_enabled = False
[ssh_connection]
control_path_dir = $work/cp
ssh_args = -C -o ControlMaster=auto -o ControlPersist=60s -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
EOF

# measure HOSTS: prints HOSTS, the play's wall time, the controller's
# processor time (s) and the ssh programs run, and keeps them in $work/figures.
measure()
{
	local hosts=$1 h start end usage
	rm -rf "$work/inventory" "$work/report" "$work"/targets/* "$work/ssh.count"
	for socket in "$work"/cp/*; do
		[ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit bench >/dev/null 2>&1
	done
	mkdir -p "$work/inventory/host_vars"
	{
		echo "[bench]"
		for ((h = 1; h <= hosts; h++)); do
			echo "h$h ansible_host=127.0.$(((base + h) / 250)).$(((base + h) % 250 + 1))"
		done
		echo "[bench:vars]"
		echo "ansible_port=$port"
		echo "ansible_user=root"
		echo "ansible_ssh_private_key_file=$work/ssh/client_key"
		echo "ansible_python_interpreter=/usr/bin/python3"
	} >"$work/inventory/hosts.ini"
	for ((h = 1; h <= hosts; h++)); do
		{
			echo "fill_verify_release_dir: $work/dist"
			echo "fill_verify_report_dir: $work/report"
			echo "fill_verify_work_dir: $work/hosts/h$h"
			echo "fill_verify_poll_interval: 1"
			echo "fill_verify_timeout: 600"
			echo "fill_verify_targets:"
			echo "  - {path: $work/targets/h$h.bin, megabytes: 4}"
		} >"$work/inventory/host_vars/h$h.yml"
	done
	echo 0 >"$group/cpuacct.usage"
	start=$(date +%s.%N)
	(
		echo "$BASHPID" >"$group/cgroup.procs"
		PATH="$work/bin:$PATH" ANSIBLE_CONFIG="$work/ansible.cfg" \
			exec ansible-playbook -i "$work/inventory/hosts.ini" "$ansible_dir/fill_verify.yml"
	) >"$work/play.$hosts.log" 2>&1 || { tail -30 "$work/play.$hosts.log"; exit 1; }
	end=$(date +%s.%N)
	# The connections the play left open are closed, their time counted.
	for socket in "$work"/cp/*; do
		[ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit bench >/dev/null 2>&1
	done
	sleep 0.5
	usage=$(cat "$group/cpuacct.usage")
	python3 - "$work/report/summary.csv" "$hosts" <<-'PY'
		import csv, sys
		rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))
		assert len(rows) == int(sys.argv[2]) and all(r["result"] == "PASS" for r in rows), rows
	PY
	printf '%s %s %s %s\n' "$hosts" "$(echo "$end - $start" | bc)" "$(echo "scale=3; $usage / 1000000000" | bc)" \
		"$(wc -l <"$work/ssh.count")" | tee -a "$work/figures" | awk '{ printf "%5d hosts: wall %6.1f s, controller CPU %6.1f s, ssh %5d\n", $1, $2, $3, $4 }'
}
echo "ansible: $ansible_dir"
for count in "${counts[@]}"; do
	measure "$count"
done
sort -n "$work/figures" | awk 'NR == 1 { h = $1; w = $2; c = $3; s = $4 } END {
	if ($1 > h) printf "per extra host: wall %.2f s, controller CPU %.2f s, ssh %.1f\n",
		($2 - w) / ($1 - h), ($3 - c) / ($1 - h), ($4 - s) / ($1 - h) }'
