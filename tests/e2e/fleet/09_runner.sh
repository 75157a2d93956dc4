# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after the play of the table (03_play.sh): what the
# runner's guards of the r_* hosts left, each row's device and file system,
# and a later check of a fill-mode file the first play removed after its PASS.
echo "== the runner's guards"
check "the refused sizes wrote nothing on the small work file system or on /" \
	bash -c '[ ! -e "$1/tmpfs_w/r_fill.bin" ] && [ ! -e /fill_verify_r_root.bin ]' - "$scratch"
check "the target named three times was written by none of them" [ ! -e "$t/r_twice.bin" ]
check "no folder named ~ was made for the work folder ~" [ ! -e "$HOME/~" ]
check "nothing was written below the fstab mount point that is not mounted" [ ! -e "$scratch/r_mnt/fv.bin" ]
# placed CSV HOST PATH DEVICE FILE_SYSTEM: the row's device and file system.
placed()
{
	python3 - "$@" <<-'PY'
		import csv, sys
		rows = {(r["host"], r["path"]): r for r in csv.DictReader(open(sys.argv[1], encoding="utf-8"))}
		row = rows[(sys.argv[2], sys.argv[3])]
		print("  %s %s: device %r, file_system %r" % (sys.argv[2], sys.argv[3], row["device"], row["file_system"]))
		sys.exit(0 if (row["device"], row["file_system"]) == (sys.argv[4], sys.argv[5]) else 1)
	PY
}
check "a file's row names the loop device and ext4 that hold it" \
	placed "$scratch/report/$first_run/summary.csv" alpha "$ext4_file" "$(findmnt -no SOURCE "$scratch/ext4")" ext4
check "a file's row on a tmpfs names it" placed "$scratch/report/$first_run/summary.csv" r_fstab "$t/r_fstab.bin" tmpfs tmpfs
check "a block device's row names the device itself" \
	placed "$scratch/report/$first_run/summary.csv" rho "$slow" "$slow" ""

echo "== a check of a fill-mode file removed after its PASS"
play "$scratch/r_check.log" "$ansible_dir/fill_verify.yml" --limit r_check -e "fill_verify_report_dir=$scratch/r_report"
sed 's/^/  /' "$scratch/r_check.log"
check "the check is ERROR, saying the file was removed after its PASS and how to keep it" python3 - \
	"$scratch/r_report/summary.csv" "$fill_file" <<-'PY'
	import csv, sys
	rows = [(r["host"], r["path"], r["result"], r["reason"])
	        for r in csv.DictReader(open(sys.argv[1], encoding="utf-8"))]
	want = [("r_check", sys.argv[2], "ERROR", "refused: %s was removed after its PASS in fill mode: set "
	         "fill_verify_keep_files to true to keep a fill-mode file for a check" % sys.argv[2])]
	print("  got  %s\n  want %s" % (rows, want))
	sys.exit(0 if rows == want else 1)
PY
