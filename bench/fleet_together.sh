#!/usr/bin/env bash
# Times N targets on one host run together by the fleet playbook against the
# same N runs one after another: the tool's own run times from the play's
# summary.csv (first start to last end) against the sum of N runs of the tool
# started in turn. Run as root from the top of the repository, after a
# release build:
#
#   sudo bash bench/fleet_together.sh [DIR] [N] [MB]
#
# DIR (default build/) holds the N test files of MB MiB each (default 4 and
# 512); FILL_VERIFY names another binary. The play runs on localhost with
# the local connection, from a dist/ folder of its own.
#
# THROTTLE=MBPS gives each target a drive of its own, as on a machine with
# many drives: an ext4 image on a loop device of its own under DIR, whose
# reads and writes the cgroup v1 blkio controller limits to MBPS MB/s; the
# play and the runs one by one run in that cgroup. Without it the targets
# share DIR's storage.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath "${1:-$project/build}")
count=${2:-4}
megabytes=${3:-512}
binary=${FILL_VERIFY:-$project/build/release/fill_verify}
work=$(mktemp -d "$dir/fleet_together.XXXXXX")
loops=()
mounts=()
group=
finish()
{
	local i
	for i in "${mounts[@]}"; do umount "$i"; done
	for i in "${loops[@]}"; do losetup -d "$i"; done
	[ -z "$group" ] || rmdir "$group"
	rm -rf "$work"
}
trap finish EXIT

# in_group COMMAND [ARG...]: runs the command in the throttled cgroup, if any.
in_group()
{
	if [ -n "$group" ]; then
		sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$@"
	else
		"$@"
	fi
}

targets=()
for ((i = 1; i <= count; i++)); do
	targets+=("$work/target.$i")
done
if [ -n "${THROTTLE:-}" ]; then
	group=/sys/fs/cgroup/blkio/fleet_together.$$
	mkdir "$group"
	for ((i = 1; i <= count; i++)); do
		truncate -s $((megabytes + 256))M "$work/drive.$i.img"
		mkfs.ext4 -q "$work/drive.$i.img"
		loop=$(losetup --find --show "$work/drive.$i.img")
		loops+=("$loop")
		mkdir "$work/drive.$i"
		mount "$loop" "$work/drive.$i"
		mounts+=("$work/drive.$i")
		targets[i - 1]="$work/drive.$i/target"
		device=$(lsblk -dno MAJ:MIN "$loop" | tr -d ' ')
		echo "$device $((THROTTLE * 1000000))" >"$group/blkio.throttle.write_bps_device"
		echo "$device $((THROTTLE * 1000000))" >"$group/blkio.throttle.read_bps_device"
	done
fi

mkdir "$work/dist"
cp "$binary" "$work/dist/fill_verify-$(uname -m)"
(cd "$work/dist" && sha256sum "fill_verify-$(uname -m)" >SHA256SUMS)
{
	echo "fill_verify_release_dir: $work/dist"
	echo "fill_verify_report_dir: $work/report"
	echo "fill_verify_work_dir: $work/host"
	echo "fill_verify_poll_interval: 5"
	echo "fill_verify_timeout: 3600"
	echo "fill_verify_targets:"
	for target in "${targets[@]}"; do
		echo "  - {path: $target, megabytes: $megabytes}"
	done
} >"$work/targets.yml"

in_group ansible-playbook -i localhost, -c local "$project/ansible/fill_verify.yml" -e "@$work/targets.yml" >"$work/play.log" 2>&1 || {
	cat "$work/play.log"
	exit 1
}
together=$(python3 - "$work/report/summary.csv" <<'PY'
import csv, sys
from datetime import datetime
rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))
t = lambda text: datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
assert all(r["result"] == "PASS" for r in rows), rows
print("%.2f" % (max(t(r["finished"]) for r in rows) - min(t(r["started"]) for r in rows)))
PY
)

one_by_one=0
for target in "${targets[@]}"; do
	start=$(date +%s.%N)
	in_group "$binary" "$target" "$megabytes" >/dev/null
	end=$(date +%s.%N)
	one_by_one=$(awk -v a="$one_by_one" -v s="$start" -v e="$end" 'BEGIN { print a + e - s }')
done
printf '%d targets of %d MB in %s%s: together %.2f s, one by one %.2f s, together/one by one %.3f\n' \
	"$count" "$megabytes" "$dir" "${THROTTLE:+, each on its own drive of $THROTTLE MB/s}" "$together" "$one_by_one" "$(awk -v t="$together" -v o="$one_by_one" 'BEGIN { print t / o }')"
