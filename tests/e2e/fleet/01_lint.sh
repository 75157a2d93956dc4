# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh first: ansible-lint and the syntax check.
echo "== ansible-lint and the syntax check"
# --offline: no schema refresh and no collection installs (no network here).
check "ansible-lint --profile production is clean" logged "$scratch/lint.log" \
	env -C "$ansible_dir" ANSIBLE_COLLECTIONS_PATH="$ansible_dir/collections" timeout 300 \
	ansible-lint --offline --profile production fill_verify.yml "${collection_dir#"$ansible_dir/"}"/{playbooks,roles/fill_verify,galaxy.yml}
check "ansible-playbook --syntax-check is clean" logged "$scratch/syntax.log" \
	ansible-playbook --syntax-check -i localhost, "$ansible_dir/fill_verify.yml"

