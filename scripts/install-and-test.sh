#!/usr/bin/env bash
# Installs what the tests need (Debian packages), builds the release, debug
# and sanitize presets and runs every test on each, checks the sources with
# clang-format and cppcheck (clang-tidy runs in the sanitize build), then
# runs the tests that take minutes (label heavy) once on the release build.
# Run as root for the tests that mount file systems, use loop devices or drop
# the page cache; elsewhere they are skipped with the reason. Under CI
# (CI=true) a skipped test fails the run, since there everything must run.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"
cd "$project"

install_missing g++ cmake make libgtest-dev e2fsprogs util-linux mount strace \
	diffutils coreutils
# The architectures test: cross compilers, qemu-user and file(1).
install_missing g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu \
	qemu-user-static file
# The file system matrix: mkfs tools, and a FAT driver in user space (the
# kernel here has no vfat).
install_missing xfsprogs btrfs-progs dosfstools fuse3 fusefat
# The install and .deb test: cpack's Depends (dpkg-dev, file), the manual page.
install_missing dpkg-dev file gzip groff-base
# The release preset also builds the benchmarks in bench/.
install_missing libbenchmark-dev
# The fault-injecting FUSE file system: its library, mount helper, and the
# pkg-config that finds the library.
install_missing libfuse3-dev fuse3 pkg-config

# The hardened build: clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and clang-tidy; cppcheck over the same sources.
install_missing clang clang-tidy libclang-rt-14-dev cppcheck clang-format

# run_tests PRESET: runs a test preset; under CI a skipped test is a failure.
run_tests()
{
	echo "== $1 tests"
	local log status=0
	log=$(mktemp)
	ctest --preset "$1" -j "$(nproc)" 2>&1 | tee "$log" || status=$?
	if [ "$status" = 0 ] && [ "${CI:-}" = true ] && grep -q 'Skipped' "$log"; then
		echo "CI runs as root with loop devices: no test may be skipped" >&2
		status=1
	fi
	rm -f "$log"
	[ "$status" = 0 ] || exit "$status"
}

for preset in release debug sanitize; do
	echo "== $preset build"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$(nproc)"
	run_tests "$preset"
done

echo "== clang-format"
find fill_verify page_cache tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
	xargs -0 clang-format --dry-run --Werror

echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	--inline-suppr --library=googletest --library=posix --suppress=missingIncludeSystem -q \
	--project=build/release/compile_commands.json
# The runs that take minutes (past 4 GiB), once, on the release build.
run_tests heavy
