# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: the play on every host of the table, its reports against the table.
echo "== the play on every host of the table"
before=$(date +%s)
play "$scratch/play.log" "$ansible_dir/fill_verify.yml" --limit "$table_hosts"
play_status=$?
after=$(date +%s)
sed 's/^/  /' "$scratch/play.log"
check "the play failed (not every target passed) with status 2" [ "$play_status" = 2 ]
check "summary.csv and junit.xml hold the table's verdicts, outputs and reasons exactly" \
	python3 "$fleet_dir/report.py" "$scratch/table" "$scratch/report/summary.csv" "$scratch/report/junit.xml" \
	"$before" "$after"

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
check "the block device, refused and probed, kept its bytes (its guard given as the text \"false\" too)" \
	[ "$(sha256sum <"$scratch/disk.img")" = "$disk_sum" ]
check "the ext4 test file of a bounded run stays, holding the pattern" same_as_reference "$ext4_file" $((200 * MIB))
check "the fill-mode test file is removed after its PASS" [ ! -e "$fill_file" ]
check "a path with \$HOME was taken literally" [ -f "$t/lit\$HOME.bin" ]
check "nothing was written in the remote user's home" [ ! -e ~/fv.bin ]
check "the refused fill of the work folder's file system wrote nothing there" \
	[ ! -e "$scratch/tmpfs_w/fill.bin" ]
# untouched HOST: the host's target file was never made, nothing was copied.
untouched()
{
	[ ! -e "$scratch/tmpfs/$1.bin" ] && [ ! -e "$scratch/hosts/$1" ]
}
check "nothing ran or was copied on the host with the corrupted binary" untouched gamma
check "nothing ran or was copied on the host without a binary" untouched delta
check "nothing ran or was copied on the host whose probe is not in SHA256SUMS" untouched pi_sum
check "the misspelled variable is named in a warning" bash -c 'tr -s "\n " "  " <"$1" |
	grep -q "unknown variables for the fill_verify role on t_typo (misspelled?): fill_verify_target "' - "$scratch/play.log"
check "the play printed no rounds of included polls" bash -c '! grep -q "round [0-9]" "$1"' - "$scratch/play.log"
check "summary.csv and junit.xml link to a folder of the run's own" \
	bash -c '[[ $(readlink "$1/summary.csv") =~ ^[0-9]{8}T[0-9]{6}Z(\.[0-9]+)?/summary.csv$ ]] &&
		[ "$(dirname "$(readlink "$1/summary.csv")")" = "$(dirname "$(readlink "$1/junit.xml")")" ]' - "$scratch/report"
first_run=$(dirname "$(readlink "$scratch/report/summary.csv")")

