#!/usr/bin/env bash
# Installs what the tests need (Debian packages), builds the release and
# sanitize presets and runs every test but the heavy ones on each, checks
# the sources with clang-format and cppcheck (clang-tidy runs in the
# sanitize build) and the Python and shell scripts (mypy, pyflakes and the
# shell checker), then runs the tests that take minutes (label heavy) once
# on the release build. (The debug preset is for developers: sanitize is a
# debug build too, with the same assertions.)
# Run as root for the tests that mount file systems, use loop devices or drop
# the page cache; elsewhere they are skipped with the reason. Under CI
# (CI=true) a skipped test fails the run, since there everything must run.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"
cd "$project"

# Everything in one list, so that a new machine reads the package index once.
packages=(
	# Build and unit tests; the benchmarks the release preset builds.
	g++ cmake make libgtest-dev libbenchmark-dev
	# The checker's JSON report (header only).
	nlohmann-json3-dev
	# End-to-end scripts: file systems on loop devices, traced calls; a
	# partition table (sfdisk) for the devices in use.
	e2fsprogs util-linux mount strace diffutils coreutils fdisk
	# The file system matrix: mkfs tools, and a FAT driver in user space (the
	# kernel here has no vfat).
	xfsprogs btrfs-progs dosfstools fusefat
	# The fault-injecting FUSE file system: its library, the mount helper, and
	# the pkg-config that finds the library.
	libfuse3-dev fuse3 pkg-config
	# The architectures test and the release set it builds in clones: cross
	# compilers, qemu-user, git, and file(1).
	g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu g++-riscv64-linux-gnu
	g++-powerpc64le-linux-gnu qemu-user-static git file
	# The install test's manual pages; the release set's changelog check
	# (dpkg-parsechangelog) and lintian on its .debs.
	dpkg-dev gzip groff-base lintian
	# The hardened build: clang with AddressSanitizer, UndefinedBehaviorSanitizer
	# and clang-tidy; cppcheck and clang-format over the same sources.
	clang clang-tidy libclang-rt-14-dev cppcheck clang-format
	# The fleet test: the playbook and its linter, and sshd on loopback
	# addresses with the ssh client Ansible connects with.
	ansible ansible-lint openssh-server openssh-client
	# The fleet report: its plots (Debian's Python, the one Ansible runs on),
	# and the browser the page is checked in.
	python3-matplotlib chromium
	# The SMART rules: smartctl asked about a loop device, and the types of
	# the rules' module checked.
	smartmontools
	# The Python and shell checks (scripts/check-scripts.sh), and the YAML
	# the Python unit tests read the role's defaults with.
	mypy pyflakes3 shellcheck python3-yaml
)
install_missing "${packages[@]}"

# collapse_repeats: standard input to output, a run of the same line
# printed once and followed by "(the line above N more times)".
collapse_repeats()
{
	awk 'function flush() {
		if (count > 1) printf "(the line above %d more time%s)\n", count - 1, (count > 2 ? "s" : "")
	}
	NR > 1 && $0 == last { count++; next }
	{ flush(); print; last = $0; count = 1 }
	END { flush() }'
}

# show_evidence LOG: the last lines of each text file in the scratch folders
# that failed end-to-end scripts kept ("evidence kept in DIR" in LOG), each
# run of a repeated line shown once.
show_evidence()
{
	local dir file
	sed -n 's/^.*evidence kept in //p' "$1" | sort -u | while read -r dir; do
		find "$dir" -maxdepth 1 -type f | sort | while read -r file; do
			grep -Iq . "$file" || continue
			echo "== last lines of $file"
			collapse_repeats <"$file" | tail -n 20
		done
	done
}

# run_tests PRESET [JOBS]: runs a test preset, JOBS tests at once (one per
# processor by default); under CI a skipped test is a failure.
run_tests()
{
	echo "== $1 tests"
	local log status=0
	log=$(mktemp)
	ctest --preset "$1" -j "${2:-$(nproc)}" 2>&1 | tee "$log" || status=$?
	if [ "$status" = 0 ] && [ "${CI:-}" = true ] && grep -q 'Skipped' "$log"; then
		echo "CI runs as root with loop devices: no test may be skipped" >&2
		status=1
	fi
	[ "$status" = 0 ] || show_evidence "$log"
	rm -f "$log"
	[ "$status" = 0 ] || exit "$status"
}

for preset in release sanitize; do
	echo "== $preset build"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$(nproc)"
	run_tests "$preset"
done

echo "== clang-format"
find fill_verify fill_verify_check fill_verify_probe lib page_cache tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
	xargs -0 clang-format --dry-run --Werror

echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	--inline-suppr --library=googletest --library=posix --suppress=missingIncludeSystem -q \
	--project=build/release/compile_commands.json
# mypy, pyflakes and shellcheck over the Python and the shell scripts.
bash scripts/check-scripts.sh

# The runs that take minutes (past 4 GiB), once, on the release build, all
# five at once: the release builds and the fleet keep the processors busy,
# while the probe scripts mostly wait on their slow fake and scale on the disk.
run_tests heavy 5
