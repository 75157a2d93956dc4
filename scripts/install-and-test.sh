#!/usr/bin/env bash
# Installs what the tests need (Debian packages), builds the release and
# debug presets and runs every test on each. Run as root for the tests that
# mount file systems, use loop devices or drop the page cache; elsewhere
# they are skipped with the reason. Under CI (CI=true) a skipped test fails
# the run, since there everything must run.
set -eu

project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"
cd "$project"

install_missing g++ cmake make libgtest-dev e2fsprogs util-linux mount strace \
	diffutils coreutils
# The fault-injecting FUSE file system: its library, mount helper, and the
# pkg-config that finds the library.
install_missing libfuse3-dev fuse3 pkg-config

for preset in release debug; do
	echo "== $preset build"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$(nproc)"
	echo "== $preset tests"
	log=$(mktemp)
	status=0
	ctest --preset "$preset" -j "$(nproc)" 2>&1 | tee "$log" || status=$?
	if [ "$status" = 0 ] && [ "${CI:-}" = true ] && grep -q 'Skipped' "$log"; then
		echo "CI runs as root with loop devices: no test may be skipped" >&2
		status=1
	fi
	rm -f "$log"
	[ "$status" = 0 ] || exit "$status"
done
