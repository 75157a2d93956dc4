# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # sourced by ../fleet.sh: the variables come from it and setup.sh, and go to the scenarios after
# Sourced by ../fleet.sh after setup.sh: the collection built and installed with ansible-galaxy.
echo "== the collection, built and installed"
check "ansible-galaxy builds the collection and installs it in a scratch path" logged "$scratch/galaxy.log" \
	bash -c 'ansible-galaxy collection build --output-path "$1/build" "$2" &&
		ansible-galaxy collection install -p "$1/collections" "$1"/build/fill_verify-fill_verify-*.tar.gz' \
	- "$scratch" "$collection_dir"

