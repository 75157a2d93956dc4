#!/usr/bin/env bash
# The fleet play's overhead: the play's wall time against the tools' own
# time (first start to last end, from summary.csv), for 1 host x 1 target,
# 1 host x 50 targets and 8 hosts x 1 target, every target a 16 MiB file on
# a tmpfs of its own. The hosts are names for localhost with the local
# connection, so ssh costs nothing here. Run as root from the top of the
# repository, after a release build:
#
#   sudo bash bench/fleet_overhead.sh [ANSIBLE_DIR]
#
# ANSIBLE_DIR (default ansible/) holds fill_verify.yml: give an older
# checkout's to compare. FILL_VERIFY names another binary.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
ansible_dir=$(realpath "${1:-$project/ansible}")
binary=${FILL_VERIFY:-$project/build/release/fill_verify}
work=$(mktemp -d /tmp/fleet_overhead.XXXXXX)
mounted=
finish()
{
	[ -z "$mounted" ] || umount "$work/targets"
	rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/dist" "$work/targets"
cp "$binary" "$work/dist/fill_verify-$(uname -m)"
(cd "$work/dist" && sha256sum "fill_verify-$(uname -m)" >SHA256SUMS)
mount -t tmpfs -o size=1200m tmpfs "$work/targets"
mounted=1

# measure HOSTS TARGETS: prints the play's time, the tools' time and the
# difference, in seconds.
measure()
{
	local hosts=$1 targets=$2 h i start end
	rm -rf "$work/inventory" "$work/report" "$work/hosts" "$work"/targets/*
	mkdir -p "$work/inventory/host_vars"
	{
		echo "[bench]"
		for ((h = 1; h <= hosts; h++)); do echo "h$h"; done
		echo "[bench:vars]"
		echo "ansible_connection=local"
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
			for ((i = 1; i <= targets; i++)); do
				echo "  - {path: $work/targets/h$h.$i.bin, megabytes: 16}"
			done
		} >"$work/inventory/host_vars/h$h.yml"
	done
	start=$(date +%s.%N)
	ANSIBLE_LOCALHOST_WARNING=false ANSIBLE_FORKS=10 \
		ansible-playbook -i "$work/inventory/hosts.ini" "$ansible_dir/fill_verify.yml" >"$work/play.log" 2>&1 ||
		{ tail -20 "$work/play.log"; exit 1; }
	end=$(date +%s.%N)
	python3 - "$work/report/summary.csv" "$start" "$end" "$hosts" "$targets" <<-'PY'
		import csv, sys
		from datetime import datetime
		rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))
		t = lambda text: datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
		assert all(r["result"] == "PASS" for r in rows), rows
		tools = max(t(r["finished"]) for r in rows) - min(t(r["started"]) for r in rows)
		play = float(sys.argv[3]) - float(sys.argv[2])
		print("%s host(s) x %s target(s): play %.1f s, tools %.1f s, overhead %.1f s"
		      % (sys.argv[4], sys.argv[5], play, tools, play - tools))
	PY
}
measure 1 1
measure 1 50
measure 8 1
