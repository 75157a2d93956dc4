# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: the role in a user's play from the installed collection, and --check.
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
check "--check ended with status 2 (a PLANNED target is not a pass) and wrote nothing on the host" \
	bash -c '[ "$1" = 2 ] && [ ! -e "$2" ] && [ ! -e "$3" ]' - "$play_status" "$t/xi.bin" "$scratch/hosts/xi"
