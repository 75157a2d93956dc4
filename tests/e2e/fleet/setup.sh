# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh first: the fleet's storage, the release folders, three
# sshd on loopback addresses, the inventory and its table, and play().
echo "== the storage of the fleet"
mount_ext4 "$scratch/ext4" 256
mount_ext4 "$scratch/small" 16
mount_tmpfs "$scratch/tmpfs" 400m
# A small file system for a host's work folder, and a full one for a report.
mount_tmpfs "$scratch/tmpfs_w" 8m
mount_tmpfs "$scratch/full" 64k
head -c 65536 /dev/zero >"$scratch/full/filler" 2>/dev/null
# Storage for the long runs (stopped at a time limit, by a killed runner,
# or by a play): 4 MiB/s, a write request of 1 MiB every 0.25 s, whose
# files keep 1 MiB each; a tool waiting on it takes no processor time from
# the scripts beside this one, as one writing to a null device would.
mount_fault_fs "$scratch/slowfs" serve_direct wrap=$MIB write_delay_us=250000
long="$scratch/slowfs"
# A file whose bytes from CHANGED on read back inverted, three of them.
CHANGED=$((2 * 4 * MIB + 5))
mount_fault_fs "$scratch/fault" serve_direct change_at=$CHANGED change_bytes=3
# A block device, through a symlink, with bytes that must stay as they are.
head -c $((8 * MIB)) /dev/urandom >"$scratch/disk.img"
attach_loop "$scratch/disk.img"
ln -s "$LOOP" "$scratch/disk"
disk_sum=$(sha256sum <"$scratch/disk.img")
# A drive of 16 MiB/s: a loop device over an image in memory, reads and
# writes limited by a block I/O cgroup that rho's sshd, and so its runs,
# live in. And a fill-mode target whose file stays after its PASS.
LIMIT=16
mount_tmpfs "$scratch/images" 80m
new_image "$scratch/images/slow.img" 64 || exit 1
slow=$(losetup --find --show --direct-io=on "$scratch/images/slow.img") || skip "no free loop device"
loops+=("$slow")
slow_group=$(mktemp -d "$BLKIO/fleet.XXXXXX") || exit 1
remove_group()
{
	local tries
	for ((tries = 0; tries < 50; tries++)); do
		rmdir "$slow_group" 2>/dev/null && return 0
		sleep 0.1
	done
	echo "  could not remove $slow_group"
}
at_exit+=(remove_group)
slow_device=$(lsblk -dno MAJ:MIN "$slow" | tr -d ' ')
echo "$slow_device $((LIMIT * MIB))" >"$slow_group/blkio.throttle.write_bps_device"
echo "$slow_device $((LIMIT * MIB))" >"$slow_group/blkio.throttle.read_bps_device"
# The drive's own count of the bytes it served, as the block I/O controller
# keeps it for the group: "SECONDS READ WRITE" a line, every 20 ms until
# 04_figures.sh stops it, an account of the first play's runs on it that
# owes nothing to the role's sampler.
python3 -c 'import sys, time
group, device = sys.argv[1:]
while True:
    counts = {"Read": 0, "Write": 0}
    with open(group + "/blkio.throttle.io_service_bytes") as source:
        for line in source:
            words = line.split()
            if len(words) == 3 and words[0] == device and words[1] in counts:
                counts[words[1]] = int(words[2])
    print("%.6f %d %d" % (time.time(), counts["Read"], counts["Write"]), flush=True)
    time.sleep(0.02)' "$slow_group" "$slow_device" >"$scratch/slow_counts" &
slow_counter=$!
stop_counter()
{
	kill "$slow_counter" 2>/dev/null
}
at_exit+=(stop_counter)
mount_tmpfs "$scratch/kept" 24m
kept_file="$scratch/kept/fv.bin"
# For check mode: a file the tool wrote, and one on storage that keeps 6 MiB
# of the 16 written (the later writes wrap over the first).
written_file="$scratch/ext4/written.bin"
"$FILL_VERIFY" "$written_file" 8 >/dev/null
mount_fault_fs "$scratch/wrap" serve_direct wrap=$((6 * MIB))
wrap_file="$scratch/wrap/fv.bin"
"$FILL_VERIFY" "$wrap_file" 16 >/dev/null
# For probe mode: a fake drive, a loop device over a file of the fault file
# system that claims 256 MiB and keeps 16 (a write at o lands at o mod 16
# MiB), and the 8 MiB block device above, which is genuine.
mount_fault_fs "$scratch/fake" wrap=$((16 * MIB))
fake_daemon=${fuse_daemons[-1]}
head -c $((16 * MIB)) /dev/urandom >"$scratch/fake/drive"
truncate -s $((256 * MIB)) "$scratch/fake/drive"
fake=$(losetup --find --show --direct-io=on "$scratch/fake/drive") || skip "no free loop device"
loops+=("$fake")
# fake_sum: the checksum of the 16 MiB the fake keeps, read past its cache
# and the page cache.
fake_sum()
{
	kill -USR1 "$fake_daemon"
	dd if="$scratch/fake/drive" bs=1M count=16 iflag=direct status=none | sha256sum
}
fake_before=$(fake_sum)
# A regular file, which the probe does not take.
: >"$scratch/tmpfs/pi.bin"
# probed NAME DEVICE: the probe's exit status and, in the file NAME.json,
# its report, as the table holds them (the probe is exact: the same drive
# gets the same report, but for the seconds it took).
probed()
{
	"$FILL_VERIFY_PROBE" "$2" --json --journal "$scratch/probe.journal" >"$scratch/$1.json" 2>&1
	printf '%s|@%s' "$?" "$scratch/$1.json"
}
# checked FILE MEGABYTES: the checker's exit status and its report, as the
# table holds them (the test's own run of it: it only reads).
checked()
{
	local report status
	report=$("$FILL_VERIFY_CHECK" "$1" "$2" --json 2>&1)
	status=$?
	printf '%s|%s' "$status" "$(printf '%s\n' "$report" | sed -z 's/\n/\\n/g')"
}

echo "== the release folders"
arch=$(uname -m)
binary="fill_verify-$arch"
make_release()
{
	mkdir -p "$1"
	cp "$FILL_VERIFY" "$1/$binary"
	cp "$FILL_VERIFY_CHECK" "$1/fill_verify_check-$arch"
	cp "$FILL_VERIFY_PROBE" "$1/fill_verify_probe-$arch"
	(cd "$1" && sha256sum "$binary" "fill_verify_check-$arch" "fill_verify_probe-$arch" >SHA256SUMS)
}
make_release "$scratch/dist"
# One changed byte in the binary, its SHA256SUMS left as it was.
make_release "$scratch/dist-corrupt"
printf '\x7e' | dd of="$scratch/dist-corrupt/$binary" bs=1 seek=4000 conv=notrunc status=none
# A release whose probe has no line in SHA256SUMS.
make_release "$scratch/dist-noprobe"
sed -i "/ fill_verify_probe-$arch\$/d" "$scratch/dist-noprobe/SHA256SUMS"
# A release without a binary for this architecture.
mkdir -p "$scratch/dist-other"
cp "$scratch/dist/SHA256SUMS" "$scratch/dist-other/SHA256SUMS"
sed -i "s/$binary\$/fill_verify-none/" "$scratch/dist-other/SHA256SUMS"

echo "== three sshd on loopback"
ssh_dir="$scratch/ssh"
mkdir -m 700 "$ssh_dir" "$scratch/cp"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key" || exit 1
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/client_key" || exit 1
cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
# Addresses and a port of this run's own: 127.0.0.N, N+1 and N+3 with an
# sshd each, N+2 with none. Further sshd listen on N at the ports after it:
# +1 rho's, +2 p_lost's, +3 p_frozen's (fleet/09_lost_hosts.sh), +4 r_fstab's.
octet=$((20 + $$ % 200))
port=$((20000 + $$ % 20000))
address=("127.0.0.$octet" "127.0.0.$((octet + 1))" "127.0.0.$((octet + 2))" "127.0.0.$((octet + 3))")
sshd_pids=()
fleet_cleanup()
{
	local socket pid
	for socket in "$scratch"/cp/*; do
		[ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit fleet >/dev/null 2>&1
	done
	for pid in "${sshd_pids[@]}" "${stray_pids[@]}"; do
		kill "$pid" 2>/dev/null
	done
}
# Runners and tools the test's plays left (a killed or interrupted run's),
# stopped by their pids at the end.
stray_pids=()
before_cleanup+=(fleet_cleanup)
# sshd wants its privilege separation folder.
mkdir -p /run/sshd
# start_sshd NAME ADDRESS [PORT [COMMAND PREFIX...]]
start_sshd()
{
	local name=$1 listen=$2 at=${3:-$port} tries
	shift $(($# < 3 ? $# : 3))
	cat >"$ssh_dir/$name.conf" <<-EOF
		ListenAddress $listen:$at
		HostKey $ssh_dir/host_key
		PidFile $ssh_dir/$name.pid
		AuthorizedKeysFile $ssh_dir/authorized_keys
		PermitRootLogin prohibit-password
		PubkeyAuthentication yes
		PasswordAuthentication no
		KbdInteractiveAuthentication no
		UsePAM no
		StrictModes no
		Subsystem sftp internal-sftp
		# A session's bash reads root's ~/.bashrc at shell level 1 (it
		# was started by sshd): this machine's, whatever it holds, would
		# run at every task of every host. The hosts are the role's test,
		# not this machine's login setup.
		SetEnv SHLVL=1
	EOF
	"$@" /usr/sbin/sshd -f "$ssh_dir/$name.conf" -E "$ssh_dir/$name.log" || {
		cat "$ssh_dir/$name.log"
		skip "sshd cannot listen on $listen:$at"
	}
	for ((tries = 0; tries < 300; tries++)); do
		[ -s "$ssh_dir/$name.pid" ] && break
		sleep 0.1
	done
	# sshd binds only once it has gone to the background: a port taken
	# (another sshd of this test's on it) shows as a pid file never written.
	[ -s "$ssh_dir/$name.pid" ] || {
		cat "$ssh_dir/$name.log"
		skip "sshd cannot listen on $listen:$at"
	}
	sshd_pids+=("$(cat "$ssh_dir/$name.pid")")
}
start_sshd one "${address[0]}"
start_sshd two "${address[1]}"
start_sshd three "${address[3]}"
# rho's sshd in the limited cgroup: its sessions and their runs are too.
start_sshd slow "${address[0]}" $((port + 1)) sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$slow_group"
if (exec 3<>"/dev/tcp/${address[2]}/$port") 2>/dev/null; then
	skip "something listens on ${address[2]}:$port, which must stay silent"
fi

echo "== inventory"
# The table: host, path (\n and \uXXXX escapes), megabytes (as JSON; - for a
# host whose targets are set below), result, exit status, and for PASS and
# FAIL the tool's whole output (@FILE: the output is FILE's; a JSON report
# is compared but for its seconds), for ERROR the reason (a reason ending
# in * is a prefix). Hosts come in the table's order; each is a case:
#   alpha   verdicts of one host's runs at once; fill mode leaves no file
#   beta    a run stopped at its time limit; gamma, delta, omega: a corrupt
#           binary, no binary, an unreachable host
#   t_text  numbers and booleans as text ("3600", "1", "no")
#   t_guard fill_verify_allow_block_devices: "false" as text, in write
#           and probe mode
#   t_typo  fill_verify_target, misspelled; t_shape: targets not mappings
#   t_size  sizes: -1, true, digits of another script, a word, too large
#   t_path  $ and ~ taken literally, relative paths, a path twice, a
#           directory, an empty path; its fill_verify.prom (one series
#           per target, no time for a target that never ran)
#   t_fill  fill mode on the file system of the work folder
#   t_xml   names XML cannot hold
#   rho     a drive of 16 MiB/s, a fill-mode file that stays; its
#           fill_verify.prom
#   sigma   check mode: a file the tool wrote, storage that wraps, and a
#           target of its own in write mode
#   t_fast  a dozen tools that end at once
#   alpha and t_fast's missing folders: ERROR with the tool's reason, as
#           it opened nothing
#   pi      probe mode: a fake drive, a genuine one (through a symlink,
#           the block device alpha and t_guard may not write), a file;
#           its fill_verify.prom; pi_sum: a probe not in SHA256SUMS
ext4_file="$scratch/ext4/fv.bin"
tmpfs_file="$scratch/tmpfs/alpha.bin"
fill_file="$scratch/small/fv.bin"
fault_file="$scratch/fault/fv.bin"
missing_file="$scratch/missing/fv.bin"
t="$scratch/tmpfs"
mismatch=$(reference_bytes $CHANGED 3 | od -An -v -tu1 | tr -s ' ' '\n' |
	awk -v base=$((CHANGED % (4 * MIB))) 'NF { print base + n++, $1, 255 - $1 }' | listing)
relative="is a relative path; it would name a file in the remote user's home: give the full path"
# no_folder PATH: the tool's reason for a file in a folder that does not exist.
no_folder()
{
	printf "fill_verify: cannot create '%s' (No such file or directory): its folder does not exist; create it or correct the path" "$1"
}
whole="megabytes must be a whole number of at least 0, not"
table=(
	"alpha|$ext4_file|200|PASS|0|$(bounded_head 200)$PASS"
	"alpha|$tmpfs_file|300|PASS|0|$(bounded_head 300)$PASS"
	"alpha|$fill_file|0|PASS|0|${FILL_HEAD}File system full\\n$PASS"
	"alpha|$fault_file|12|FAIL|255|$(bounded_head 12)${mismatch}Read back failed to match\\n$FAIL"
	"alpha|$missing_file|1|ERROR|255|$(no_folder "$missing_file")"
	"alpha|$scratch/disk|1|ERROR||refused: $scratch/disk is a block device; set fill_verify_allow_block_devices to true to overwrite it"
	"beta|$long/beta.bin|2000000000|ERROR||timed out after 20 seconds"
	"beta|$t/beta.bin|4|PASS|0|$(bounded_head 4)$PASS"
	"gamma|$t/gamma.bin|1|ERROR||bad checksum: $binary does not match its line in $scratch/dist-corrupt/SHA256SUMS"
	"delta|$t/delta.bin|1|ERROR||no binary for architecture $arch: $scratch/dist-other/$binary is missing"
	"omega|$t/omega.bin|1|ERROR||unreachable host: *"
	"t_text|$t/text.bin|2|PASS|0|$(bounded_head 2)$PASS"
	"t_guard|$scratch/disk|1|ERROR||refused: $scratch/disk is a block device; set fill_verify_allow_block_devices to true to overwrite it"
	"t_guard|$fake|0|ERROR||refused: $fake is a block device; set fill_verify_allow_block_devices to true to probe it (the probe writes blocks and writes them back)"
	"t_typo||-|ERROR||no fill_verify_targets for this host: nothing to test (set here: fill_verify_target)"
	"t_shape||-|ERROR||fill_verify_targets is not a list of {path, megabytes} mappings: target 1 is {'path': '$t/shape.bin'}"
	"t_size|$t/minus.bin|-1|ERROR||refused: $t/minus.bin: $whole -1 (0 fills the file system)"
	"t_size|$t/true.bin|true|ERROR||refused: $t/true.bin: $whole True (0 fills the file system)"
	"t_size|$t/arabic.bin|\"\\u0661\\u0662\"|ERROR||refused: $t/arabic.bin: $whole '\\u0661\\u0662' (0 fills the file system)"
	"t_size|$t/ten.bin|\"ten\"|ERROR||refused: $t/ten.bin: $whole 'ten' (0 fills the file system)"
	"t_size|$t/large.bin|2147483648|ERROR|255|MB_to_fill '2147483648' is too large: the largest is 2147483647"
	"t_size|$t/size.bin|2|PASS|0|$(bounded_head 2)$PASS"
	"t_path|$t/lit\$HOME.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"t_path|~/fv.bin|1|ERROR||refused: ~/fv.bin $relative"
	"t_path|fv.bin|1|ERROR||refused: fv.bin $relative"
	"t_path|$t/twice.bin|1|ERROR||refused: $t/twice.bin is listed 2 times for this host"
	"t_path|$t/twice.bin|1|ERROR||refused: $t/twice.bin is listed 2 times for this host"
	"t_path|$t|1|ERROR||refused: $t is a directory"
	"t_path||1|ERROR||refused: target 7 has an empty path or one that is not text"
	"t_fill|$scratch/tmpfs_w/fill.bin|0|ERROR||refused: fill mode on $scratch/tmpfs_w/fill.bin would fill the file system of $scratch/tmpfs_w/work; set fill_verify_allow_system_fill to true to allow it"
	"t_xml|$t/x<&>\"'.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"t_xml|$t/line\\nend.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"t_xml|$t/ctl\\u0001\\u001b.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"t_xml|$t/nc\\ufffe\\uffff.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"rho|$slow|40|PASS|0|$(bounded_head 40)$PASS"
	"rho|$kept_file|0|PASS|0|${FILL_HEAD}File system full\\n$PASS"
	"sigma|$written_file|8|PASS|$(checked "$written_file" 8)"
	"sigma|$wrap_file|16|FAIL|$(checked "$wrap_file" 16)"
	"sigma|$t/sigma.bin|1|PASS|0|$(bounded_head 1)$PASS"
	"pi|$fake|0|FAIL|$(probed pi_fake "$fake")"
	"pi|$scratch/disk|0|PASS|$(probed pi_disk "$scratch/disk")"
	"pi|$t/pi.bin|0|ERROR||refused: $t/pi.bin is not a block device: the probe probes block devices only"
	"pi_sum|$fake|0|ERROR||bad checksum: fill_verify_probe-$arch has no single line in $scratch/dist-noprobe/SHA256SUMS"
)
# t_fast: tools that end at once, one after another (a size the tool
# refuses, a folder that is missing): each verdict is its own exit status's.
for i in 1 2 3 4 5 6; do
	table+=("t_fast|$t/large$i.bin|2147483648|ERROR|255|MB_to_fill '2147483648' is too large: the largest is 2147483647"
		"t_fast|$missing_file$i|1|ERROR|255|$(no_folder "$missing_file$i")")
done
# The runner's guards (hosts r_*): sizes that would leave a system file
# system without room (the work folder's small tmpfs, the root file system);
# one target by three names (a symlink, a bind mount of its folder); a work
# folder given as ~; a release folder that does not exist; a folder of the
# fstab that is not mounted, beside a mounted one: r_fstab's sshd runs in a
# mount namespace of its own, whose /etc/fstab is the test's (the machine's
# is not touched).
ln -s "$t/r_twice.bin" "$scratch/r_link.bin"
mount_at "$scratch/r_bind" mount --bind "$t" "$scratch/r_bind"
mkdir "$scratch/r_mnt"
printf '# the test'"'"'s own\n/dev/disk/by-label/none %s ext4 defaults,nofail 0 2\ntmpfs %s tmpfs defaults 0 0\n' \
	"$scratch/r_mnt" "$t" >"$scratch/r_fstab"
start_sshd r_fstab "${address[0]}" $((port + 4)) \
	unshare -m --propagation slave sh -c 'mount --bind "$0" /etc/fstab && exec "$@"' "$scratch/r_fstab"
room="set fill_verify_allow_system_fill to true to allow it"
twice="is listed twice for this host: it is the same target as"
table+=(
	"r_fill|$scratch/tmpfs_w/r_fill.bin|2|ERROR||refused: 2 MiB on $scratch/tmpfs_w/r_fill.bin would leave the file system of $scratch/tmpfs_w/r_work with *"
	"r_fill|/fill_verify_r_root.bin|999999|ERROR||refused: 999999 MiB on /fill_verify_r_root.bin would leave the file system of / with *"
	"r_twice|$t/r_twice.bin|1|ERROR||refused: $t/r_twice.bin $twice $scratch/r_link.bin, $scratch/r_bind/r_twice.bin"
	"r_twice|$scratch/r_link.bin|1|ERROR||refused: $scratch/r_link.bin $twice $t/r_twice.bin, $scratch/r_bind/r_twice.bin"
	"r_twice|$scratch/r_bind/r_twice.bin|1|ERROR||refused: $scratch/r_bind/r_twice.bin $twice $t/r_twice.bin, $scratch/r_link.bin"
	"r_tilde|$t/r_tilde.bin|1|ERROR||fill_verify_work_dir must be a full path, not '~': ~ and relative paths are taken literally"
	"r_release|$t/r_release.bin|1|ERROR||no release folder $scratch/r_nodist: set fill_verify_release_dir to the folder that scripts/release.sh wrote (fill_verify-ARCH and SHA256SUMS)"
	"r_fstab|$scratch/r_mnt/fv.bin|1|ERROR||refused: $scratch/r_mnt/fv.bin is in $scratch/r_mnt, a mount point of /etc/fstab that is not mounted: the run would test the file system below it; mount it first"
	"r_fstab|$t/r_fstab.bin|1|PASS|0|$(bounded_head 1)$PASS"
)
printf '%s\n' "${table[@]}" >"$scratch/table"
inventory="$scratch/inventory"
mkdir -p "$inventory/host_vars" "$inventory/group_vars"
# Per host: its address, and settings beyond its targets (JSON).
declare -A host_address=([omega]=${address[2]} [kappa]=${address[3]} [beta]=${address[1]}
	[gamma]=${address[1]} [mu]=${address[1]})
declare -A host_settings=(
	[beta]='{"fill_verify_timeout": 20}'
	[gamma]="{\"fill_verify_release_dir\": \"$scratch/dist-corrupt\"}"
	[delta]="{\"fill_verify_release_dir\": \"$scratch/dist-other\"}"
	[t_text]='{"fill_verify_timeout": "3600", "fill_verify_poll_interval": "1", "fill_verify_keep_files": "no"}'
	[t_guard]="{\"fill_verify_allow_block_devices\": \"false\", \"fill_verify_targets\": [{\"path\": \"$scratch/disk\", \"megabytes\": 1},
		{\"path\": \"$fake\", \"megabytes\": 0, \"mode\": \"probe\"}]}"
	[t_typo]="{\"fill_verify_target\": [{\"path\": \"$t/typo.bin\", \"megabytes\": 1}]}"
	[t_shape]="{\"fill_verify_targets\": [{\"path\": \"$t/shape.bin\"}, \"text\"]}"
	[t_fill]="{\"fill_verify_work_dir\": \"$scratch/tmpfs_w/work\"}"
	[t_path]="{\"fill_verify_prometheus_dir\": \"$scratch/prom_t_path\"}"
	[rho]="{\"ansible_port\": $((port + 1)), \"fill_verify_allow_block_devices\": true, \"fill_verify_keep_files\": true, \"fill_verify_prometheus_dir\": \"$scratch/prom\"}"
	[sigma]="{\"fill_verify_mode\": \"check\", \"fill_verify_targets\": [{\"path\": \"$written_file\", \"megabytes\": 8},
		{\"path\": \"$wrap_file\", \"megabytes\": 16}, {\"path\": \"$t/sigma.bin\", \"megabytes\": 1, \"mode\": \"write\"}]}"
	[pi]="{\"fill_verify_mode\": \"probe\", \"fill_verify_allow_block_devices\": true, \"fill_verify_prometheus_dir\": \"$scratch/prom_pi\"}"
	[pi_sum]="{\"fill_verify_mode\": \"probe\", \"fill_verify_allow_block_devices\": true, \"fill_verify_release_dir\": \"$scratch/dist-noprobe\"}"
	[pi2]="{\"fill_verify_mode\": \"probe\", \"fill_verify_allow_block_devices\": true,
		\"fill_verify_targets\": [{\"path\": \"$fake\", \"megabytes\": 0}]}"
	[kappa]="{\"fill_verify_targets\": [{\"path\": \"$long/kappa.bin\", \"megabytes\": 2000000000}], \"fill_verify_poll_retries\": 60, \"fill_verify_timeout\": 30}"
	[lambda]="{\"fill_verify_targets\": [{\"path\": \"$long/lambda.bin\", \"megabytes\": 2000000000}], \"fill_verify_timeout\": 30}"
	[mu]="{\"fill_verify_targets\": [{\"path\": \"$long/mu.bin\", \"megabytes\": 2000000000}], \"fill_verify_timeout\": 300}"
	[mu2]="{\"fill_verify_targets\": [{\"path\": \"$long/mu.bin\", \"megabytes\": 2000000000}]}"
	[nu]="{\"fill_verify_targets\": [{\"path\": \"$t/nu.bin\", \"megabytes\": 4}]}"
	[xi]="{\"fill_verify_targets\": [{\"path\": \"$t/xi.bin\", \"megabytes\": 4}]}"
)
hosts=()
for row in "${table[@]}"; do
	host=${row%%|*}
	[[ " ${hosts[*]} " == *" $host "* ]] || hosts+=("$host")
done
table_hosts=$(IFS=,; echo "${hosts[*]}")
hosts+=(kappa lambda mu mu2 nu xi pi2)
# r_check: a later check of alpha's fill-mode file, in alpha's work folder.
hosts+=(r_check)
host_settings+=(
	[r_fill]="{\"fill_verify_work_dir\": \"$scratch/tmpfs_w/r_work\"}"
	[r_tilde]='{"fill_verify_work_dir": "~"}'
	[r_release]="{\"fill_verify_release_dir\": \"$scratch/r_nodist\"}"
	[r_fstab]="{\"ansible_port\": $((port + 4))}"
	[r_check]="{\"fill_verify_work_dir\": \"$scratch/hosts/alpha\", \"fill_verify_mode\": \"check\",
		\"fill_verify_targets\": [{\"path\": \"$fill_file\", \"megabytes\": 0}]}"
)
{
	echo "[fleet]"
	for host in "${hosts[@]}"; do
		echo "$host ansible_host=${host_address[$host]:-${address[0]}}"
	done
	cat <<-EOF

		[fleet:vars]
		ansible_port=$port
		ansible_user=root
		ansible_ssh_private_key_file=$ssh_dir/client_key
		ansible_python_interpreter=/usr/bin/python3
	EOF
} >"$inventory/hosts.ini"
for host in "${hosts[@]}"; do
	echo "${host_settings[$host]:-{\}}" >"$scratch/settings.$host"
done
# host_vars/HOST.yml (JSON, which YAML reads): the table's targets, then the
# host's settings.
python3 - "$scratch/table" "$inventory/host_vars" "$scratch" "${hosts[@]}" <<-'EOF'
	import json, sys
	table, folder, scratch, hosts = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
	unescape = lambda text: text.encode("latin-1", "backslashreplace").decode("unicode_escape")
	targets = {}
	for line in open(table, encoding="utf-8").read().splitlines():
	    host, path, megabytes = line.split("|")[:3]
	    if megabytes != "-":
	        targets.setdefault(host, []).append({"path": unescape(path), "megabytes": json.loads(megabytes)})
	for host in hosts:
	    data = {"fill_verify_targets": targets[host]} if host in targets else {}
	    data.update(json.load(open("%s/settings.%s" % (scratch, host), encoding="utf-8")))
	    with open("%s/%s.yml" % (folder, host), "w", encoding="utf-8") as out:
	        json.dump(data, out)
EOF
cat >"$inventory/group_vars/all.yml" <<EOF
fill_verify_release_dir: $scratch/dist
fill_verify_report_dir: $scratch/report
fill_verify_work_dir: "$scratch/hosts/{{ inventory_hostname }}"
fill_verify_poll_interval: 1
fill_verify_timeout: 120
EOF
cat >"$scratch/ansible.cfg" <<EOF
[defaults]
forks = 20
retry_files_enabled = False
timeout = 10
[ssh_connection]
pipelining = True
control_path_dir = $scratch/cp
ssh_args = -o ControlMaster=auto -o ControlPersist=120s -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
EOF
export ANSIBLE_CONFIG="$scratch/ansible.cfg" ANSIBLE_COLLECTIONS_PATH="$scratch/collections"
# play LOG ARG...: ansible-playbook with the inventory, its output in LOG;
# returns its exit status.
play()
{
	local log=$1
	shift
	timeout 900 ansible-playbook -i "$inventory/hosts.ini" "$@" >"$log" 2>&1
}

# report.py TABLE CSV JUNIT [BEFORE AFTER]: compares a report with the table
# rows (the table's hosts only, in order); prints each difference.

# state_of HOST: the host's run state file, once its runner has started.
state_of()
{
	local file
	for file in "$scratch/hosts/$1"/runs/*/state.json; do
		grep -qs '"runner_pid": [0-9]' "$file" && { echo "$file"; return 0; }
	done
	return 1
}
# watching LOG HOST...: waits (at most 400 s) until the play of LOG watches
# its runs, and the HOSTs' runners have started.
watching()
{
	local log=$1 tries host
	shift
	for ((tries = 0; tries < 4000; tries++)); do
		if grep -Eqs 'TASK \[fill_verify\.fill_verify\.fill_verify : Watch the runs' "$log"; then
			for host; do
				state_of "$host" >/dev/null || continue 2
			done
			return 0
		fi
		sleep 0.1
	done
	return 1
}
# state_field HOST EXPRESSION: a value of the host's state (Python, on s).
state_field()
{
	python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$(state_of "$1")" "$2"
}
# gone PID SECONDS: whether process PID ends within SECONDS.
gone()
{
	local tries
	for ((tries = 0; tries < $2 * 10; tries++)); do
		kill -0 "$1" 2>/dev/null || return 0
		sleep 0.1
	done
	return 1
}
