# A fleet on this machine: the playbook ansible/fill_verify.yml run against
# three sshd of the test's own on loopback addresses (key login as root) and
# one address where nothing listens; each inventory host (many are names for
# the same sshd) is a case: a storage verdict, or a hostile setting (text
# where a boolean or number belongs, a misspelled variable, malformed
# targets, sizes, paths with $ and ~, fill mode on the work folder's file
# system, names XML cannot hold). summary.csv and junit.xml are parsed and
# compared with the table exactly. Further plays: a host that stops
# answering mid-run and comes back, a runner killed mid-run, a play
# interrupted with Ctrl-C whose run a second play must not double and a
# third stops, a probe killed mid-run whose journal the play names and a
# second play refuses over, a report folder on a full file system, the role in a user's
# play from the collection built and installed with ansible-galaxy, and
# --check. The role and playbook are checked with ansible-lint (production
# profile, offline) and ansible-playbook --syntax-check first. The first
# play's figures (bytes written and verified, speeds, the tool's version)
# are checked against what the targets hold and can do, a loop device under
# a block I/O limit among them, and its report.html in headless Chromium.
. "$(dirname "$0")/lib.sh"
# Ansible refuses to start unless the locale's encoding is UTF-8; C.UTF-8
# keeps the untranslated messages of the C locale that lib.sh sets.
export LC_ALL=C.UTF-8

require_root "sshd logins as root, loop devices, tmpfs and FUSE mounts"
for command in ansible-playbook ansible-lint ansible-galaxy ssh ssh-keygen python3 losetup chromium; do
	require_command "$command" "the fleet test"
done
[ -x /usr/sbin/sshd ] || skip "needs /usr/sbin/sshd (package openssh-server)"
# The controller's Python, the one ansible-playbook runs on, draws the plots.
controller_python=$(sed -n '1s/^#! *//p' "$(command -v ansible-playbook)")
"$controller_python" -c 'import matplotlib' 2>/dev/null ||
	skip "needs matplotlib for $controller_python (package python3-matplotlib)"
BLKIO=/sys/fs/cgroup/blkio
[ -w "$BLKIO/cgroup.procs" ] || skip "needs the cgroup v1 block I/O controller at $BLKIO"
[ -n "${FILL_VERIFY_CHECK:-}" ] || skip "fill_verify_check was not built (needs nlohmann-json3-dev)"
[ -n "${FILL_VERIFY_PROBE:-}" ] || skip "fill_verify_probe was not built (needs nlohmann-json3-dev)"
: "${SOURCE_DIR:?SOURCE_DIR must name the source tree}"
ansible_dir="$SOURCE_DIR/ansible"

echo "== ansible-lint and the syntax check"
# --offline: no schema refresh and no collection installs (no network here).
check "ansible-lint --profile production is clean" logged "$scratch/lint.log" \
	env -C "$ansible_dir" timeout 300 ansible-lint --offline --profile production fill_verify.yml playbooks roles/fill_verify galaxy.yml
check "ansible-playbook --syntax-check is clean" logged "$scratch/syntax.log" \
	ansible-playbook --syntax-check -i localhost, "$ansible_dir/fill_verify.yml"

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

echo "== the collection, built and installed"
check "ansible-galaxy builds the collection and installs it in a scratch path" logged "$scratch/galaxy.log" \
	bash -c 'ansible-galaxy collection build --output-path "$1/build" "$2" &&
		ansible-galaxy collection install -p "$1/collections" "$1"/build/fill_verify-fill_verify-*.tar.gz' \
	- "$scratch" "$ansible_dir"

echo "== three sshd on loopback"
ssh_dir="$scratch/ssh"
mkdir -m 700 "$ssh_dir" "$scratch/cp"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key" || exit 1
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/client_key" || exit 1
cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
# Addresses and a port of this run's own: 127.0.0.N, N+1 and N+3 with an
# sshd each, N+2 with none.
octet=$((20 + $$ % 200))
port=$((20000 + $$ % 20000))
address=(127.0.0.$octet 127.0.0.$((octet + 1)) 127.0.0.$((octet + 2)) 127.0.0.$((octet + 3)))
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
	for ((tries = 0; tries < 50; tries++)); do
		[ -s "$ssh_dir/$name.pid" ] && break
		sleep 0.1
	done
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
#           directory, an empty path
#   t_fill  fill mode on the file system of the work folder
#   t_xml   names XML cannot hold
#   rho     a drive of 16 MiB/s, a fill-mode file that stays; its
#           fill_verify.prom
#   sigma   check mode: a file the tool wrote, storage that wraps, and a
#           target of its own in write mode
#   t_fast  a dozen tools that end at once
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
whole="megabytes must be a whole number of at least 0, not"
table=(
	"alpha|$ext4_file|200|PASS|0|$(bounded_head 200)$PASS"
	"alpha|$tmpfs_file|300|PASS|0|$(bounded_head 300)$PASS"
	"alpha|$fill_file|0|PASS|0|${FILL_HEAD}File system full\\n$PASS"
	"alpha|$fault_file|12|FAIL|255|$(bounded_head 12)${mismatch}Read back failed to match\\n$FAIL"
	"alpha|$missing_file|1|FAIL|255|$(bounded_head 1)start_tests: error 2 opening file descriptor for '$missing_file'Failed to open file $missing_file\\n$FAIL"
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
		"t_fast|$missing_file$i|1|FAIL|255|$(bounded_head 1)start_tests: error 2 opening file descriptor for '$missing_file$i'Failed to open file $missing_file$i\\n$FAIL")
done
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
cat >"$scratch/report.py" <<'EOF'
import csv, json, re, sys, xml.etree.ElementTree as ET
from datetime import datetime

table_file, csv_file, junit_file = sys.argv[1:4]
before, after = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else (None, None)
unescape = lambda text: text.encode("latin-1", "backslashreplace").decode("unicode_escape")
not_xml = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
problems = []
table = []
for line in open(table_file, encoding="utf-8").read().splitlines():
    host, path, megabytes, result, status, text = line.split("|", 5)
    megabytes = "" if megabytes == "-" else json.loads(megabytes)
    text = open(text[1:], encoding="utf-8").read() if text.startswith("@") else unescape(text.replace("\\n", "\n"))
    table.append(dict(host=host, path=unescape(path), megabytes=str(megabytes), result=result,
                      status=status, text=text))

def same_output(got, want):
    """Whether an output is the expected one; JSON reports but for their seconds."""
    try:
        got, want = json.loads(got or ""), json.loads(want)
    except ValueError:
        return got == want
    if isinstance(got, dict) and isinstance(want, dict):
        got.pop("seconds", None), want.pop("seconds", None)
    return got == want

with open(csv_file, newline="", encoding="utf-8") as source:
    rows = list(csv.reader(source))
header = ["host", "path", "megabytes", "result", "exit_status", "started", "finished", "seconds"]
if rows[0][:len(header)] != header:
    problems.append("summary.csv header %r" % rows[0])
rows = [dict(zip(header, row)) for row in rows[1:]]
got = [(r["host"], r["path"], r["megabytes"], r["result"], r["exit_status"]) for r in rows]
want = [(t["host"], t["path"], t["megabytes"], t["result"], t["status"]) for t in table]
if got != want:
    problems.append("summary.csv rows\n  got  %s\n  want %s" % (got, want))

iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
moment = lambda text: datetime.strptime(text.replace("Z", "+0000"), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()
for row, expected in zip(rows, table):
    name = "%s %s" % (row["host"], row["path"])
    ran = expected["status"] != "" or expected["text"].startswith("timed out")
    if expected["text"].startswith("the runner ("):
        continue  # started, never seen to end
    if not ran:
        if row["started"] or row["finished"] or row["seconds"]:
            problems.append("%s: times given for a run that never started" % name)
        continue
    if not iso.match(row["started"]) or not iso.match(row["finished"]):
        problems.append("%s: started %r finished %r are not ISO 8601 UTC" % (name, row["started"], row["finished"]))
        continue
    start, end = moment(row["started"]), moment(row["finished"])
    if before is not None and not (before - 1 <= start <= end <= after + 1):
        problems.append("%s: %s..%s is outside the play's %d..%d" % (name, row["started"], row["finished"], before, after))
    if abs(float(row["seconds"]) - (end - start)) > 0.01:
        problems.append("%s: seconds %s is not finished - started" % (name, row["seconds"]))
    match = re.match(r"timed out after (\d+) seconds$", expected["text"])
    if match and not int(match[1]) <= float(row["seconds"]) < int(match[1]) + 30:
        problems.append("%s: timed out after %s seconds, not about %s" % (name, row["seconds"], match[1]))

root = ET.parse(junit_file).getroot()
suites = {suite.get("name"): suite for suite in root.findall("testsuite")}
hosts = list(dict.fromkeys(t["host"] for t in table))
if list(suites) != hosts:
    problems.append("testsuites %s, not %s" % (list(suites), hosts))
for host, suite in suites.items():
    cases = [case.get("name") for case in suite.findall("testcase")]
    paths = [not_xml.sub("\ufffd", t["path"]) for t in table if t["host"] == host]
    if cases != paths:
        problems.append("testsuite %s has testcases %r, not %r" % (host, cases, paths))
    for count, result in (("tests", None), ("failures", "FAIL"), ("errors", "ERROR")):
        n = len([t for t in table if t["host"] == host and result in (None, t["result"])])
        if suite.get(count) != str(n):
            problems.append("testsuite %s: %s=%s, not %d" % (host, count, suite.get(count), n))
for t in table:
    suite = suites.get(t["host"])
    index = [x for x in table if x["host"] == t["host"]].index(t)
    cases = [] if suite is None else suite.findall("testcase")
    name = "%s %r" % (t["host"], t["path"])
    if index >= len(cases):
        problems.append("%s: no testcase" % name)
        continue
    case = cases[index]
    failure, error = case.find("failure"), case.find("error")
    if t["result"] == "PASS":
        if failure is not None or error is not None:
            problems.append("%s: PASS with a failure or error element" % name)
        if not same_output(case.findtext("system-out") or "", t["text"]):
            problems.append("%s: system-out %r, not %r" % (name, case.findtext("system-out"), t["text"]))
    elif t["result"] == "FAIL":
        if failure is None or not same_output(failure.text, t["text"]) or error is not None:
            problems.append("%s: failure %r, not the tool's output %r" % (name, None if failure is None else failure.text, t["text"]))
    else:
        message = None if error is None else error.get("message", "")
        prefix = t["text"].endswith("*")
        if error is None or failure is not None or \
                not (message.startswith(t["text"][:-1]) if prefix else message == t["text"]):
            problems.append("%s: error %r, not %r" % (name, message, t["text"]))

for problem in problems:
    print("  " + problem)
sys.exit(1 if problems else 0)
EOF

echo "== the play on every host of the table"
before=$(date +%s)
play "$scratch/play.log" "$ansible_dir/fill_verify.yml" --limit "$table_hosts"
play_status=$?
after=$(date +%s)
sed 's/^/  /' "$scratch/play.log"
check "the play failed (not every target passed) with status 2" [ "$play_status" = 2 ]
check "summary.csv and junit.xml hold the table's verdicts, outputs and reasons exactly" \
	python3 "$scratch/report.py" "$scratch/table" "$scratch/report/summary.csv" "$scratch/report/junit.xml" \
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

echo "== the first play's figures, and its report.html in Chromium"
# version PROGRAM: the version the program gives as its sole argument's
# answer, or "" from one that does not know --version.
version()
{
	local answer
	answer=$("$1" --version 2>/dev/null) && [ "$(wc -l <<<"$answer")" = 1 ] && echo "$answer"
}
check "summary.csv: bytes written and verified, speeds and the version of the program that ran as the targets hold and can do" \
	logged "$scratch/figures.log" python3 - "$scratch/report/summary.csv" "$slow" "$LIMIT" "$kept_file" \
	"$(stat -c %s "$kept_file" 2>/dev/null)" "$fault_file" "$(version "$FILL_VERIFY")" \
	"$(version "$FILL_VERIFY_CHECK")" "$(version "$FILL_VERIFY_PROBE")" <<'EOF'
import csv, sys
csv_file, slow, limit, kept, kept_size, fault = sys.argv[1:7]
versions = dict(zip(("write", "check", "probe"), sys.argv[7:]))
MIB = 1048576
with open(csv_file, newline="", encoding="utf-8") as source:
    header = next(csv.reader(source))
    source.seek(0)
    rows = list(csv.DictReader(source))
problems = []
new = ["bytes_written", "bytes_verified", "write_mib_s", "read_mib_s", "reason", "tool_version",
       "mode", "capacity", "classes", "claimed_bytes", "usable_bytes", "probe_kind"]
if header[8:] != new:
    problems.append("columns after the first eight: %r" % header[8:])
for row in rows:
    name = "%s %r %s" % (row["host"], row["path"], row["result"])
    print("%s: written %s verified %s write %s read %s version %r" % (
        name, row["bytes_written"], row["bytes_verified"], row["write_mib_s"], row["read_mib_s"], row["tool_version"]))
    if row["result"] == "PASS" and row["megabytes"] != "0" and row["mode"] == "write":
        size = str(int(row["megabytes"]) * MIB)
        if (row["bytes_written"], row["bytes_verified"]) != (size, size):
            problems.append("%s: written %s, verified %s, not %s" % (name, row["bytes_written"], row["bytes_verified"], size))
    if row["result"] in ("PASS", "FAIL"):
        if not row["tool_version"] or row["tool_version"] != versions[row["mode"]]:
            problems.append("%s: tool_version %r, not %r" % (name, row["tool_version"], versions[row["mode"]]))
        if row["reason"]:
            problems.append("%s: a reason %r" % (name, row["reason"]))
        for speed in ("write_mib_s", "read_mib_s"):
            if row[speed] and not float(row[speed]) > 0:
                problems.append("%s: %s %s" % (name, speed, row[speed]))
    elif not row["reason"]:
        problems.append("%s: no reason" % name)
    if row["result"] == "ERROR" and not row["exit_status"] and not row["started"] and \
            (row["bytes_written"] or row["bytes_verified"]):
        problems.append("%s: bytes of a run that never started" % name)
by_path = {row["path"]: row for row in rows}
row = by_path[kept]
if not (kept_size and row["bytes_written"] == row["bytes_verified"] == kept_size):
    problems.append("fill mode: written %s, verified %s, not the file's size %s" % (
        row["bytes_written"], row["bytes_verified"], kept_size))
row = by_path[fault]
# The third chunk read back changed: the two before it verified.
if (row["bytes_written"], row["bytes_verified"]) != (str(12 * MIB), str(8 * MIB)):
    problems.append("the changed read-back: written %s, verified %s, not 12 and 8 MiB" % (
        row["bytes_written"], row["bytes_verified"]))
row = by_path[slow]
for speed in ("write_mib_s", "read_mib_s"):
    if not row[speed] or abs(float(row[speed]) - float(limit)) > 0.2 * float(limit):
        problems.append("the limited drive's %s %r is not within 20%% of %s" % (speed, row[speed], limit))
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
EOF
sed 's/^/  /' "$scratch/figures.log"
# expecting.py: what the checks of one host's rows below share.
cat >"$scratch/expecting.py" <<'EOF'
import csv, sys
MIB = 1048576
problems = []
def host_rows(csv_file, host):
    """summary.csv's rows of host, by path."""
    return {r["path"]: r for r in csv.DictReader(open(csv_file, newline="", encoding="utf-8")) if r["host"] == host}
def expect(what, actual, wanted):
    print("%s: %r" % (what, actual))
    if actual != wanted:
        problems.append("%s: %r, expected %r" % (what, actual, wanted))
def done():
    print("\n".join(problems))
    sys.exit(1 if problems else 0)
EOF
check "check mode: the checker's classes and capacity in summary.csv, its report in the run's folder" \
	logged "$scratch/check_mode.log" env PYTHONPATH="$scratch" PYTHONDONTWRITEBYTECODE=1 python3 - \
	"$scratch/report/summary.csv" "$scratch/report/$first_run" "$written_file" "$wrap_file" "$t/sigma.bin" <<'EOF'
import json, sys
from expecting import MIB, host_rows, expect, done
csv_file, folder, written, wrap, own = sys.argv[1:]
rows = host_rows(csv_file, "sigma")
expect("the written file's row", [rows[written][k] for k in ("mode", "result", "capacity", "classes", "bytes_verified")],
       ["check", "PASS", "", "ok %d" % (8 * MIB), str(8 * MIB)])
# 16 MiB written over storage that keeps 6 MiB: the checker finds the
# capacity, and not every byte where it belongs.
expect("the wrapping storage's row", [rows[wrap][k] for k in ("mode", "result", "capacity")],
       ["check", "FAIL", str(6 * MIB)])
words = rows[wrap]["classes"].split()
classes = dict(zip(words[::2], map(int, words[1::2])))
expect("the wrapping storage's classes add up to 16 MiB, not all ok",
       (sum(classes.values()), classes.get("ok", 0) < 16 * MIB), (16 * MIB, True))
expect("sigma's own write target", [rows[own][k] for k in ("mode", "result", "bytes_verified")],
       ["write", "PASS", str(MIB)])
for number, path in ((1, written), (2, wrap)):
    report = json.load(open("%s/check/sigma.%d.json" % (folder, number), encoding="utf-8"))
    expect("check/sigma.%d.json names its file and result" % number, (report["path"], report["result"]),
           (path, rows[path]["result"]))
done()
EOF
sed 's/^/  /' "$scratch/check_mode.log"
check "probe mode: claimed and usable bytes and the kind in summary.csv, the probe's report in the run's folder" \
	logged "$scratch/probe_mode.log" env PYTHONPATH="$scratch" PYTHONDONTWRITEBYTECODE=1 python3 - \
	"$scratch/report/summary.csv" "$scratch/report/$first_run" "$fake" "$scratch/disk" <<'EOF'
import json, sys
from expecting import MIB, host_rows, expect, done
csv_file, folder, fake, disk = sys.argv[1:]
rows = host_rows(csv_file, "pi")
keys = ("mode", "result", "exit_status", "claimed_bytes", "usable_bytes", "probe_kind", "bytes_written")
expect("the fake's row", [rows[fake][k] for k in keys],
       ["probe", "FAIL", "1", str(256 * MIB), str(16 * MIB), "wraparound", ""])
expect("the genuine drive's row", [rows[disk][k] for k in keys],
       ["probe", "PASS", "0", str(8 * MIB), str(8 * MIB), "genuine", ""])
for number, path in ((1, fake), (2, disk)):
    report = json.load(open("%s/probe/pi.%d.json" % (folder, number), encoding="utf-8"))
    expect("probe/pi.%d.json names its drive, result and usable bytes" % number,
           (report["path"], report["result"], str(report["usable_bytes"])),
           (path, rows[path]["result"], rows[path]["usable_bytes"]))
done()
EOF
sed 's/^/  /' "$scratch/probe_mode.log"
check "every byte the fake keeps is as it was before the probes" [ "$(fake_sum)" = "$fake_before" ]
cat >"$scratch/prom.py" <<'EOF'
import csv, os, re, stat, sys
prom, csv_file, host = sys.argv[1:]
samples, typed = {}, set()
text = open(prom, "rb").read().decode("utf-8")
for line in text.split("\n")[:-1]:
    if line.startswith("# HELP "):
        continue
    match = re.fullmatch(r"# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|untyped)", line)
    if match:
        typed.add(match.group(1))
        continue
    match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{(.*)\} (\S+)", line)
    if not match or match.group(1) not in typed:
        raise SystemExit("bad line %r" % line)
    labels, rest = [], match.group(2)
    while rest:
        label = re.match(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)', rest)
        if not label:
            raise SystemExit("bad labels in %r" % line)
        labels.append((label.group(1), re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), label.group(2))))
        rest = rest[label.end():]
    samples[(match.group(1), tuple(sorted(labels)))] = float(match.group(3))
rows = [r for r in csv.DictReader(open(csv_file, newline="", encoding="utf-8")) if r["host"] == host]
problems = []
targets = {dict(key[1])["target"] for key in samples}
if targets != {r["path"] for r in rows}:
    problems.append("targets %r, not %s's %r" % (targets, host, [r["path"] for r in rows]))
for row in rows:
    key = (("mode", row["mode"]), ("target", row["path"]))
    for verdict in ("PASS", "FAIL", "ERROR"):
        value = samples.get(("fill_verify_result", tuple(sorted(key + (("result", verdict),)))))
        if value != (1.0 if row["result"] == verdict else 0.0):
            problems.append("%s result %s: %r" % (row["path"], verdict, value))
    for name, field, scale in (("fill_verify_bytes_verified", "bytes_verified", 1),
                               ("fill_verify_bytes_written", "bytes_written", 1),
                               ("fill_verify_write_bytes_per_second", "write_mib_s", 1048576),
                               ("fill_verify_read_bytes_per_second", "read_mib_s", 1048576),
                               ("fill_verify_claimed_bytes", "claimed_bytes", 1),
                               ("fill_verify_usable_bytes", "usable_bytes", 1)):
        wanted = float(row[field]) * scale if row[field] else None
        got = samples.get((name, key))
        print("%s %s: %r" % (row["path"], name, got))
        if got != wanted:
            problems.append("%s %s: %r, expected %r" % (row["path"], name, got, wanted))
    if ("fill_verify_last_run_timestamp_seconds", key) not in samples:
        problems.append("%s has no timestamp" % row["path"])
if stat.S_IMODE(os.stat(prom).st_mode) != 0o644 or os.listdir(os.path.dirname(prom)) != ["fill_verify.prom"]:
    problems.append("mode %o, folder %r" % (os.stat(prom).st_mode, os.listdir(os.path.dirname(prom))))
print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
check "rho's fill_verify.prom parses and says what summary.csv says of rho's targets" \
	logged "$scratch/prom.log" python3 "$scratch/prom.py" "$scratch/prom/fill_verify.prom" "$scratch/report/summary.csv" rho
sed 's/^/  /' "$scratch/prom.log"
check "pi's fill_verify.prom says what summary.csv says of its probes, their claimed and usable bytes too" \
	logged "$scratch/prom_pi.log" python3 "$scratch/prom.py" "$scratch/prom_pi/fill_verify.prom" "$scratch/report/summary.csv" pi
sed 's/^/  /' "$scratch/prom_pi.log"
report_page="$scratch/report/$first_run/report.html"
check "report.html and results.json are in the run's folder, linked as the others" \
	[ "$(readlink "$scratch/report/report.html")" = "$first_run/report.html" -a -s "$report_page" -a \
	"$(readlink "$scratch/report/results.json")" = "$first_run/results.json" ]
browse "file://$report_page" --dump-dom >"$scratch/dom.html"
check "Chromium loaded report.html and logged no console message" \
	bash -c '[ -s "$1" ] && ! grep -q ":CONSOLE" "$2"' - "$scratch/dom.html" "$scratch/chromium.log" ||
	grep ':CONSOLE' "$scratch/chromium.log" | sed 's/^/  /'
check "the page has a row per target, the verdict counts, drawn plots of the limited drive and every sampled run" \
	logged "$scratch/dom.log" "$controller_python" - "$scratch/dom.html" "$scratch/report/$first_run/results.json" \
	"$scratch/report/summary.csv" "$slow" "$SOURCE_DIR/ansible/roles/fill_verify/files" <<'EOF'
import csv, json, os, sys
dom, results, csv_file, slow, files = sys.argv[1:]
sys.dont_write_bytecode = True
sys.path.insert(0, files)
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tests", "helpers"))
import fill_verify_report
from dom_tree import read_tree

tree = read_tree(dom)
rows = json.load(open(results, encoding="utf-8"))
listed = list(csv.DictReader(open(csv_file, newline="", encoding="utf-8")))
problems = []
def expect(what, actual, wanted):
    if actual != wanted:
        problems.append("%s: %r, expected %r" % (what, actual, wanted))
expect("results.json against summary.csv", [(r["host"], r["path"], r["result"]) for r in rows],
       [(r["host"], r["path"], r["result"]) for r in listed])
by_id = {e[1].get("id"): e for e in tree.elements if e[1].get("id")}
body = [e for e in tree.elements if e[0] == "body"][0]
expect("the page's script ran", body[1].get("data-ready"), "yes")
expect("script errors", by_id["script-errors"][2], "")
table_rows = [e for e in tree.elements if e[0] == "tr" and "target" in e[1].get("class", "")]
expect("rows", [e[1]["id"] for e in table_rows], ["row-%d" % i for i in range(len(listed))])
expect("rows' verdicts", [e[1]["data-result"] for e in table_rows], [r["result"] for r in listed])
for verdict in ("PASS", "FAIL", "ERROR"):
    expect("count of " + verdict, by_id["count-" + verdict][1].get("data-count"),
           str(sum(r["result"] == verdict for r in listed)))
plotted = 0
for index, row in enumerate(rows):
    start = tree.elements.index(by_id["target-%d" % index])
    end = next((i for i in range(start + 1, len(tree.elements)) if tree.elements[i][0] == "section"),
               len(tree.elements))
    drawn = [e for e in tree.elements[start:end] if e[0] == "path" and e[1].get("d", "").strip()]
    sampled = any(len({x[0] for x in fill_verify_report.phase_speeds(row.get("samples"), p)}) >= 2
                  for p in ("writing", "reading back"))
    expect("%s %r has a drawn plot" % (row["host"], row["path"]), bool(drawn), sampled)
    plotted += bool(drawn)
    if row["path"] == slow and not drawn:
        problems.append("no plot of the limited drive")
    if row.get("mode") == "probe" and row["result"] != "ERROR":
        at = tree.elements.index(by_id["row-%d" % index])
        cells = [e for e in tree.elements[at + 1:] if e[0] == "td"][:15]
        wanted = "usable_bytes %d; claimed_bytes %d" % (row["usable_bytes"], row["claimed_bytes"])
        expect("%s %r shows what the probe found" % (row["host"], row["path"]),
               wanted in cells[-1][2] and row["probe_kind"] in cells[-1][2], True)
print("%d targets, %d plotted" % (len(rows), plotted))
print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
sed 's/^/  /' "$scratch/dom.log"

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
		if grep -Eqs 'TASK \[fill_verify : (Watch the runs|Show each running)' "$log"; then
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
	python3 "$scratch/report.py" "$scratch/table_b" "$scratch/report/summary.csv" "$scratch/report/junit.xml"
check "the play retried the polls that failed" grep -q '^kappa: poll 1 of 60 in a row failed: unreachable' "$scratch/play_b.log"
check "the killed runner's tool ended at its time limit" gone "${lambda_tool:-0}" 90
check "the first play's report stays in its own folder" \
	python3 "$scratch/report.py" "$scratch/table" "$scratch/report/$first_run/summary.csv" "$scratch/report/$first_run/junit.xml"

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
pi2_undo="$pi2_work/fill_verify_probe --undo $pi2_journal"
echo "pi2|$fake|0|ERROR|-9|killed by signal SIGKILL; the probe left its journal $pi2_journal: the drive holds probe blocks until '$pi2_undo' is run on the host" >"$scratch/table_p1"
check "the play failed, naming the journal the probe left and the command that undoes it" \
	bash -c '[ "$1" = 2 ] && [ -s "$2" ] && python3 "$3" "$4" "$5/summary.csv" "$5/junit.xml" &&
		grep -qxF "pi2 $6 ERROR: $(cut -d"|" -f6- "$4")" "$7"' - "$play_status" "$pi2_journal" \
	"$scratch/report.py" "$scratch/table_p1" "$scratch/report" "$fake" "$scratch/play_p1.log"
play "$scratch/play_p2.log" "$ansible_dir/fill_verify.yml" --limit pi2
play_status=$?
sed 's/^/  /' "$scratch/play_p2.log"
echo "pi2|$fake|0|ERROR||refused: an earlier probe of $fake on this host was stopped and left its journal $pi2_journal: run '$pi2_undo' on the host first, which writes its blocks back" >"$scratch/table_p2"
check "a second play refused to probe the drive over the journal" \
	bash -c '[ "$1" = 2 ] && python3 "$2" "$3" "$4/summary.csv" "$4/junit.xml"' - "$play_status" \
	"$scratch/report.py" "$scratch/table_p2" "$scratch/report"
check "the undo the play named, run as it reads, wrote the blocks back and removed the journal" \
	bash -c "$pi2_undo >/dev/null && [ ! -e '$pi2_journal' ]"
check "every byte the fake keeps is as it was before the killed probe" [ "$(fake_sum)" = "$fake_before" ]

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
check "the collection's playbook with fill_verify_stop=true ended with status 0" [ "$play_status" = 0 ]
check "it stopped the interrupted play's runner and tool" bash -c 'gone() { local i; for ((i = 0; i < 300; i++)); do
	kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }; gone "$1" && gone "$2"' - "$mu_runner" "$mu_tool"

echo "== the role in a user's play from the installed collection, and --check"
cat >"$scratch/user_play.yml" <<EOF
- name: Test the storage, then go on
  hosts: all
  gather_facts: false
  roles:
    - fill_verify.fill_verify.fill_verify
  tasks:
    - name: Note what the role recorded
      ansible.builtin.copy:
        content: "{{ fill_verify_results | map(attribute='result') | join(',') }}"
        dest: "$scratch/after_role.{{ inventory_hostname }}"
        mode: "0644"
      delegate_to: localhost
EOF
play "$scratch/play_d1.log" "$scratch/user_play.yml" --limit nu -e fill_verify_timeout=3600 -e fill_verify_poll_interval=1
play_status=$?
[ "$play_status" = 0 ] || sed 's/^/  /' "$scratch/play_d1.log"
check "the user's task after the role ran and saw the verdict (with -e timeouts as text)" \
	[ "$(cat "$scratch/after_role.nu" 2>/dev/null)" = PASS ]
play "$scratch/play_d2.log" --check fill_verify.fill_verify.fill_verify --limit xi
play_status=$?
sed 's/^/  /' "$scratch/play_d2.log"
check "--check named what would run" \
	grep -q "^xi $t/xi.bin PLANNED: would run: $t/xi.bin 4 (check mode)$" "$scratch/play_d2.log"
check "--check ended with status 0 and wrote nothing on the host" \
	bash -c '[ "$1" = 0 ] && [ ! -e "$2" ] && [ ! -e "$3" ]' - "$play_status" "$t/xi.bin" "$scratch/hosts/xi"
finish
