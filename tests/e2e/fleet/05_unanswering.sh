# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: a host that stops answering mid-run, and a runner killed mid-run.
echo "== a host that stops answering mid-run, and a runner killed mid-run"
play "$scratch/play_b.log" "$ansible_dir/fill_verify.yml" --limit kappa,lambda &
play_b=$!
stray_pids+=("$play_b")
if watching "$scratch/play_b.log" kappa lambda; then
	# kappa: its sshd and its sessions go away for a few polls.
	sessions=$(pgrep -P "${sshd_pids[2]}")
	kill "${sshd_pids[2]}" $sessions
	lambda_runner=$(state_field lambda 's["runner_pid"]')
	lambda_tool=$(state_field lambda 's["entries"][0]["pid"]')
	stray_pids+=("$lambda_tool")
	kill -KILL "$lambda_runner"
	sleep 4
	rm -f "$ssh_dir/three.pid"
	start_sshd three "${address[3]}"
fi
wait "$play_b"
sed 's/^/  /' "$scratch/play_b.log"
echo "kappa|$long/kappa.bin|2000000000|ERROR||timed out after 30 seconds" >"$scratch/table_b"
echo "lambda|$long/lambda.bin|2000000000|ERROR||the runner (pid ${lambda_runner:-?}) stopped before this run ended; the tool stops at its time limit" >>"$scratch/table_b"
check "the host that stopped answering was polled again and its verdict collected; the killed runner is ERROR" \
	python3 "$fleet_dir/report.py" "$scratch/table_b" "$scratch/report/summary.csv" "$scratch/report/junit.xml"
check "the play retried the polls that failed" grep -q '^kappa: poll failed (1 in a row, [0-9]* s without an answer; given up after 60 s): unreachable' "$scratch/play_b.log"
check "the killed runner's tool ended at its time limit" gone "${lambda_tool:-0}" 90
check "the first play's report stays in its own folder" \
	python3 "$fleet_dir/report.py" "$scratch/table" "$scratch/report/$first_run/summary.csv" "$scratch/report/$first_run/junit.xml"

