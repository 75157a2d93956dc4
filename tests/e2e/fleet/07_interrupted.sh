# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: a play interrupted with Ctrl-C, a second on the same target, a third that stops the run.
echo "== a play interrupted with Ctrl-C, a second on the same target, a third that stops the run"
# A background job ignores SIGINT from its start; the play it runs must not,
# as a play on a terminal would not: reset it before the exec.
python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
	timeout 900 ansible-playbook -i "$inventory/hosts.ini" "$ansible_dir/fill_verify.yml" --limit mu \
	>"$scratch/play_c1.log" 2>&1 &
play_c1=$!
stray_pids+=("$play_c1")
watching "$scratch/play_c1.log" mu
mu_runner=$(state_field mu 's["runner_pid"]')
mu_tool=$(state_field mu 's["entries"][0]["pid"]')
stray_pids+=("$mu_runner" "$mu_tool")
progress="^mu: $long/mu.bin: writing [1-9][0-9]* of 2000000000 MiB, [0-9.]+ MiB/s, about [0-9]+ s left\$"
for ((tries = 0; tries < 1200; tries++)); do
	grep -Eq "$progress" "$scratch/play_c1.log" && break
	sleep 0.1
done
check "the play showed the run's phase, MiB done of the total, MiB/s and time left" \
	grep -Eq "$progress" "$scratch/play_c1.log"
kill -INT "$play_c1"
wait "$play_c1"
play "$scratch/play_c2.log" "$ansible_dir/fill_verify.yml" --limit mu2 -e "fill_verify_report_dir=$scratch/full/report"
play_status=$?
sed 's/^/  /' "$scratch/play_c2.log"
check "the second play failed, its report folder on a full file system" [ "$play_status" = 2 ]
check "it showed the target refused, naming the interrupted play's runner, before failing to write" \
	grep -qxF "mu2 $long/mu.bin ERROR: refused: $long/mu.bin is under test by a running fill_verify run (pid $mu_runner); stop it with -e fill_verify_stop=true" \
	"$scratch/play_c2.log"
check "it named the report it could not write" grep -q "cannot write .*No space left on device" "$scratch/play_c2.log"
check "the interrupted play's tool still ran" kill -0 "$mu_tool"
play "$scratch/play_c3.log" fill_verify.fill_verify.fill_verify --limit mu -e fill_verify_stop=true
play_status=$?
sed 's/^/  /' "$scratch/play_c3.log"
check "the collection's playbook with fill_verify_stop=true ended with status 2: a STOPPED target is not a pass" \
	bash -c '[ "$1" = 2 ] && grep -qF "1 of 1 targets of mu did not pass: $2 STOPPED (not run: fill_verify_stop is set)" "$3"' \
	- "$play_status" "$long/mu.bin" "$scratch/play_c3.log"
check "it stopped the interrupted play's runner and tool" bash -c 'gone() { local i; for ((i = 0; i < 300; i++)); do
	kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }; gone "$1" && gone "$2"' - "$mu_runner" "$mu_tool"

