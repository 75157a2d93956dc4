# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: a probe killed mid-run: its journal named, a second play refused, the undo.
echo "== a probe killed mid-run: the play names its journal, a second play refuses over it, the undo"
# With the fake's writes held, the probe waits in the kernel in its first
# write of probe blocks, their originals in its journal; it is killed there.
pi2_work="$scratch/hosts/pi2"
# held PID: polls for up to a minute until PID has waited in the kernel
# (state D) for a second; returns 1 when it ends or never does.
held()
{
	local state since=0 deadline=$((SECONDS + 60))
	while ((SECONDS < deadline)); do
		state=Z
		{ read -r _ _ state _; } 2>/dev/null <"/proc/$1/stat"
		[ "$state" = Z ] && return 1
		if [ "$state" = D ]; then
			((++since >= 10)) && return 0
		else
			since=0
		fi
		sleep 0.1
	done
	return 1
}
kill -USR2 "$fake_daemon"
play "$scratch/play_p1.log" "$ansible_dir/fill_verify.yml" --limit pi2 &
play_p1=$!
stray_pids+=("$play_p1")
pi2_probe=
if watching "$scratch/play_p1.log" pi2; then
	pi2_timeout=$(state_field pi2 's["entries"][0]["pid"]')
	read -r pi2_probe _ <"/proc/$pi2_timeout/task/$pi2_timeout/children"
	stray_pids+=("$pi2_probe")
fi
check "the probe waited in its first write of blocks" held "${pi2_probe:-0}"
kill -KILL "${pi2_probe:-0}"
kill -USR2 "$fake_daemon"
wait "$play_p1"
play_status=$?
sed 's/^/  /' "$scratch/play_p1.log"
pi2_journal=$(echo "$pi2_work"/journals/probe-"${fake##*/}"-*.journal)
# The undo names the probe's copy kept beside the journals, named by its
# checksum (the run's own folder, where it ran, is gone).
pi2_prober=$(sha256sum <"$scratch/dist/fill_verify_probe-$arch" | cut -c1-16)
pi2_undo="$pi2_work/journals/fill_verify_probe-$pi2_prober --undo $pi2_journal"
echo "pi2|$fake|0|ERROR|-9|killed by signal SIGKILL; the probe left its journal $pi2_journal: the drive holds probe blocks until '$pi2_undo' is run on the host" >"$scratch/table_p1"
check "the play failed, naming the journal the probe left and the command that undoes it" \
	bash -c '[ "$1" = 2 ] && [ -s "$2" ] && python3 "$3" "$4" "$5/summary.csv" "$5/junit.xml" &&
		grep -qxF "pi2 $6 ERROR: $(cut -d"|" -f6- "$4")" "$7"' - "$play_status" "$pi2_journal" \
	"$fleet_dir/report.py" "$scratch/table_p1" "$scratch/report" "$fake" "$scratch/play_p1.log"
play "$scratch/play_p2.log" "$ansible_dir/fill_verify.yml" --limit pi2
play_status=$?
sed 's/^/  /' "$scratch/play_p2.log"
echo "pi2|$fake|0|ERROR||refused: an earlier probe of $fake on this host was stopped and left its journal $pi2_journal: run '$pi2_undo' on the host first, which writes its blocks back" >"$scratch/table_p2"
check "a second play refused to probe the drive over the journal" \
	bash -c '[ "$1" = 2 ] && python3 "$2" "$3" "$4/summary.csv" "$4/junit.xml"' - "$play_status" \
	"$fleet_dir/report.py" "$scratch/table_p2" "$scratch/report"
check "the undo the play named, run as it reads, wrote the blocks back and removed the journal" \
	bash -c "$pi2_undo >/dev/null && [ ! -e '$pi2_journal' ]"
check "every byte the fake keeps is as it was before the killed probe" [ "$(fake_sum)" = "$fake_before" ]

