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
# SMART before and after each run: a stand-in smartctl replaying real
# drives' outputs (a healthy drive, one whose pending count rose, one with
# old CRC errors), the real smartctl on a loop device, a smartctl that is
# not there; WARN and fill_verify_fail_on_warn.
#
# The scenarios are the scripts in fleet/, sourced in order after
# fleet/setup.sh (storage, release folders, sshd, inventory); the Python
# helpers there compare the reports (report.py) and parse the textfiles
# (prom.py).
. "$(dirname "$0")/lib.sh"
# Ansible refuses to start unless the locale's encoding is UTF-8; C.UTF-8
# keeps the untranslated messages of the C locale that lib.sh sets.
export LC_ALL=C.UTF-8

require_root "sshd logins as root, loop devices, tmpfs and FUSE mounts"
for command in ansible-playbook ansible-lint ansible-galaxy ssh ssh-keygen python3 losetup chromium smartctl; do
	require_command "$command" "the fleet test"
done
[ -x /usr/sbin/sshd ] || skip "needs /usr/sbin/sshd (package openssh-server)"
# The controller's Python, the one ansible-playbook runs on, draws the plots.
controller_python=$(sed -n '1s/^#! *//p' "$(command -v ansible-playbook)")
"$controller_python" -c 'import matplotlib' 2>/dev/null ||
	skip "needs matplotlib for $controller_python (package python3-matplotlib)"
BLKIO=/sys/fs/cgroup/blkio
require_blkio_throttle "$BLKIO"
[ -n "${FILL_VERIFY_CHECK:-}" ] || skip "fill_verify_check was not built (needs nlohmann-json3-dev)"
[ -n "${FILL_VERIFY_PROBE:-}" ] || skip "fill_verify_probe was not built (needs nlohmann-json3-dev)"
: "${SOURCE_DIR:?SOURCE_DIR must name the source tree}"
ansible_dir="$SOURCE_DIR/ansible"
collection_dir="$ansible_dir/collections/ansible_collections/fill_verify/fill_verify"
# shellcheck disable=SC2034 # used by the scenarios
role_files="$collection_dir/roles/fill_verify/files"
fleet_dir="$SOURCE_DIR/tests/e2e/fleet"

# shellcheck source=fleet/01_lint.sh
. "$fleet_dir/01_lint.sh"
# shellcheck source=fleet/setup.sh
. "$fleet_dir/setup.sh"
for scenario in "$fleet_dir"/0[2-9]_*.sh; do
	# shellcheck source=/dev/null # each scenario is checked on its own
	. "$scenario"
done
finish

