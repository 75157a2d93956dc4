#!/usr/bin/env bash
# The release set, in dist/: each program linked static for every
# architecture the tool is tested on (PROGRAM-ARCH, ARCH as `uname -m` names
# it there), one Debian package per architecture holding them and their
# manual pages, and SHA256SUMS over all of it, its first line naming the
# version. The .debs hold the static binaries (the same files as dist/), the
# copyright, changelog and lintian overrides of packaging/, and md5sums;
# Built-Using names the sources of the static C and C++ runtime libraries
# each was linked with. Run from anywhere in a git
# checkout, as root or with sudo for the package installs:
#
#   bash scripts/release.sh [ARCH...]
#
# With ARCHs (uname -m names: x86_64 aarch64 armv7l s390x riscv64 ppc64le),
# only those architectures are built and packaged, and added to dist/: the
# files of other architectures already there stay, when they are of the
# same commit and version and still match SHA256SUMS (otherwise the script
# stops rather than mix two sets), and SHA256SUMS is written anew over
# everything in dist/. Without ARCHs every architecture is built and dist/
# is made afresh.
#
# The same commit gives the same bytes at any path and at any time (on
# Debian 12 with the same compiler packages): every time stamp is the last
# commit's (SOURCE_DATE_EPOCH, unless set already), no path of the checkout
# enters a binary (the static-* presets map it away), archives have fixed
# owners, modes and file order, and the manual pages are gzipped without
# name or time.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"
cd "$project"

# The programs of the release: each is built by every static-* preset, goes
# into dist/ as PROGRAM-ARCH and into each .deb as usr/bin/PROGRAM, with its
# manual page doc/PROGRAM.1 (as the build configured it, with the version)
# as usr/share/man/man1/PROGRAM.1.gz.
programs=(fill_verify fill_verify_check fill_verify_probe)
package=fill-verify

# uname -m name (the preset is static-NAME) | Debian architecture | Debian's
# cross compiler triple (none: the build machine's own compiler)
targets=(
	'x86_64|amd64|'
	'aarch64|arm64|aarch64-linux-gnu'
	'armv7l|armhf|arm-linux-gnueabihf'
	's390x|s390x|s390x-linux-gnu'
	'riscv64|riscv64|riscv64-linux-gnu'
	'ppc64le|ppc64el|powerpc64le-linux-gnu'
)

die()
{
	echo "release: $*" >&2
	exit 1
}

# Only the architectures asked for, in the list's order.
if [ $# -gt 0 ]; then
	known=" ${targets[*]%%|*} "
	for name in "$@"; do
		[[ "$known" == *" $name "* ]] || die "no architecture '$name': choose from${known% }"
	done
	wanted=" $* "
	all=("${targets[@]}")
	targets=()
	for target in "${all[@]}"; do
		[[ "$wanted" == *" ${target%%|*} "* ]] && targets+=("$target")
	done
fi

[ "$(uname -m)" = x86_64 ] ||
	die "builds on x86_64 only: the x86_64 binary comes from the build machine's own compiler"

packages=(git cmake make g++ binutils gzip dpkg dpkg-dev)
for target in "${targets[@]}"; do
	IFS='|' read -r name debian triple <<<"$target"
	[ -n "$triple" ] && packages+=("g++-$triple")
done
install_missing "${packages[@]}"

# Every time stamp is the last commit's; the environment is the same for
# every run (C locale, UTC, umask 022).
# safe.directory: root may release a checkout that another user owns.
git_here=(git -c safe.directory="$project" -C "$project")
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
	SOURCE_DATE_EPOCH=$("${git_here[@]}" log -1 --format=%ct) ||
		die "not a git checkout: set SOURCE_DATE_EPOCH to the sources' time (seconds since 1970)"
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
umask 022
commit=$("${git_here[@]}" rev-parse --short HEAD 2>/dev/null || echo unknown)
[ -z "$("${git_here[@]}" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
	echo "release: warning: the checkout has changes not committed; the set is not that of $commit" >&2
project_version=$(sed -n 's/^project(fill_verify VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
heading="# fill_verify $project_version, commit $commit"

# Some architectures: they join what dist/ holds, when that is of this same
# commit and version, whole and unchanged; all of them: dist/ anew.
if [ $# -gt 0 ] && [ -d dist ] && [ -n "$(ls -A dist)" ]; then
	[ -f dist/SHA256SUMS ] ||
		die "dist/ holds files but no SHA256SUMS: move it away, or run release.sh without architectures to make it anew"
	had=$(head -n 1 dist/SHA256SUMS)
	[ "$had" = "$heading" ] ||
		die "dist/ holds the set of '${had#\# }', not of this checkout ($project_version, commit $commit): one set never mixes two commits; move dist/ away, or run release.sh without architectures"
	(cd dist && sha256sum --quiet --strict -c SHA256SUMS) >&2 ||
		die "dist/ no longer matches its SHA256SUMS: move it away, or run release.sh without architectures"
	unlisted=$(cd dist && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort |
		comm -23 - <(sed -n 's/^[0-9a-f]*  //p' SHA256SUMS | sort))
	[ -z "$unlisted" ] || die "dist/ holds files SHA256SUMS does not list: $unlisted"
else
	rm -rf dist
	mkdir dist
fi

# All architectures build at once, each from a fresh configuration and with
# no object of an earlier build; their messages go to build/release-logs/ARCH.log.
logs=build/release-logs
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for target in "${targets[@]}"; do
	IFS='|' read -r name debian triple <<<"$target"
	{
		cmake --preset "static-$name" --fresh &&
			cmake --build --preset "static-$name" --clean-first -j 1
	} >"$logs/$name.log" 2>&1 &
	pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
	name=${targets[i]%%|*}
	wait "${pids[i]}" || failed+=("$name")
done
for name in "${failed[@]}"; do
	echo "== the $name build failed ($logs/$name.log):" >&2
	sed 's/^/  /' "$logs/$name.log" >&2
done
[ ${#failed[@]} = 0 ] || die "build failed for: ${failed[*]}"

# built_using COMPILER: the Built-Using field of a package whose binaries
# COMPILER linked statically: the source packages, at their versions, of
# the C and C++ runtime libraries it links into a static binary.
built_using()
{
	local library path owner
	for library in libc.a libm.a libstdc++.a libgcc.a libgcc_eh.a; do
		path=$("$1" -print-file-name="$library")
		[ -f "$path" ] || die "$1 has no $library"
		owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path") ||
			die "no package owns $path"
		dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "${owner%%: *}"
	done | sort -u | paste -sd, - | sed 's/,/, /g'
}

# installed_size DIR: the package's installed size in KiB, as dpkg counts it:
# each file's size rounded up to whole KiB, and 1 for every directory.
installed_size()
{
	find "$1" -mindepth 1 -path "$1/DEBIAN" -prune -o -printf '%y %s\n' |
		awk '{ total += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print total }'
}

stage_root=build/release-stage
for target in "${targets[@]}"; do
	IFS='|' read -r name debian triple <<<"$target"
	# (this architecture's files of an earlier set of the same commit go)
	rm -f "dist/${package}_"*"_$debian.deb"
	for program in "${programs[@]}"; do rm -f "dist/$program-$name"; done
	build=build/static-$name
	strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
	[ -n "$strip" ] || die "no strip program found by the $name configuration"

	compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
	version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
	[ "$(dpkg-parsechangelog -l packaging/changelog -S Version)" = "$version" ] ||
		die "packaging/changelog's last entry is not for version $version"
	[ "$version" = "$project_version" ] ||
		die "the $name build has version $version, CMakeLists.txt $project_version"

	stage=$stage_root/$debian
	doc=$stage/usr/share/doc/$package
	rm -rf "$stage"
	mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/share/man/man1" "$doc" \
		"$stage/usr/share/lintian/overrides"
	for program in "${programs[@]}"; do
		# (a program other than the tool is built in its own folder)
		binary=$build/$program
		[ -d "$binary" ] && binary=$binary/$program
		"$strip" -R .comment -o "dist/$program-$name" "$binary"
		chmod 0755 "dist/$program-$name"
		cp "dist/$program-$name" "$stage/usr/bin/$program"
		gzip -9 -n -c "$build/$program.1" >"$stage/usr/share/man/man1/$program.1.gz"
	done
	cp packaging/copyright "$doc/copyright"
	gzip -9 -n -c packaging/changelog >"$doc/changelog.gz"
	cp packaging/lintian-overrides "$stage/usr/share/lintian/overrides/$package"
	sed -e "s/@VERSION@/$version/" -e "s/@ARCHITECTURE@/$debian/" \
		-e "s/@INSTALLED_SIZE@/$(installed_size "$stage")/" \
		-e "s/@BUILT_USING@/$(built_using "$compiler")/" packaging/control.in >"$stage/DEBIAN/control"
	(cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
	find "$stage" -type d -exec chmod 0755 {} +
	find "$stage" -type f ! -path "$stage/usr/bin/*" -exec chmod 0644 {} +
	find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
	# dpkg-deb sorts the files, gives them to root and clamps their times to
	# SOURCE_DATE_EPOCH; one compressor thread, whatever the machine's count.
	dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$stage" dist/ >/dev/null
done

# Checksums of every other file in dist/ (the architectures kept from before
# too), as `sha256sum -c SHA256SUMS` reads them in dist/; the first line, a
# comment that sha256sum passes over, names the version and the commit.
sums=$(cd dist && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort | xargs sha256sum)
printf '%s\n%s\n' "$heading" "$sums" >dist/SHA256SUMS.new
mv dist/SHA256SUMS.new dist/SHA256SUMS

echo "release set of $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) in $project/dist:"
find dist -maxdepth 1 -type f -printf '  %s\t%f\n' | sort -k 2
