# The release set (scripts/release.sh): the tool linked static for x86_64,
# aarch64, armv7l (Debian's armhf), s390x (big-endian), riscv64 and ppc64le,
# a .deb per architecture and SHA256SUMS. It is built twice from the
# committed HEAD of SOURCE_DIR, in two clones at paths of different lengths,
# one after the other and under another umask and time zone, the second
# time for x86_64 and armv7l only (the build machine's compiler and a cross
# one, 64-bit and 32-bit): each file of the second dist/ must be the first's,
# byte for byte, and its SHA256SUMS the first's lines for those files.
#
# Then each binary of the first set, run under qemu-user (x86_64 natively,
# and under qemu's baseline x86-64 processor), must print the exact output
# on files of an ext4 image, and leave exactly the bytes of the native
# build's file and of the reference writer: the words of the test file are
# little-endian whatever the host's byte order. Each .deb must carry the
# right control fields, no dependency and a Built-Using of the sources of
# the runtime libraries linked in, hold the binaries, manual pages (with
# the version in their footers), copyright, changelog and md5sums at their
# places, give lintian --pedantic no error and no warning, and its binary
# must run.
#
# Needs SOURCE_DIR, a git checkout of the project (a clone or a worktree).
. "$(dirname "$0")/lib.sh"

: "${SOURCE_DIR:?SOURCE_DIR must name the source directory of the project}"

# uname -m name | Debian architecture | emulator (-: none) | what `file`
# says of the static, stripped binary for it (ERE)
targets=(
	'x86_64|amd64|-|ELF 64-bit LSB executable, x86-64, .*statically linked.*, stripped$'
	'aarch64|arm64|qemu-aarch64-static|ELF 64-bit LSB executable, ARM aarch64, .*statically linked.*, stripped$'
	'armv7l|armhf|qemu-arm-static|ELF 32-bit LSB executable, ARM, EABI5 .*statically linked.*, stripped$'
	's390x|s390x|qemu-s390x-static|ELF 64-bit MSB executable, IBM S/390, .*statically linked.*, stripped$'
	'riscv64|riscv64|qemu-riscv64-static|ELF 64-bit LSB executable, UCB RISC-V, RVC, double-float ABI, .*statically linked.*, stripped$'
	'ppc64le|ppc64el|qemu-ppc64le-static|ELF 64-bit LSB executable, 64-bit PowerPC .*OpenPOWER ELF V2 ABI, .*statically linked.*, stripped$'
)
# A partial block only, exactly one whole block, a whole and a partial one.
sizes=(1 4 6)

require_root "loop-mounted ext4 and the cache drop"
[ -n "${FILL_VERIFY_CHECK:-}" ] && [ -x "$FILL_VERIFY_CHECK" ] ||
	skip "fill_verify_check was not built (needs nlohmann-json3-dev)"
for command in git cmake file dpkg-deb sha256sum readelf nm gzip qemu-x86_64-static lintian; do
	require_command "$command" "the release set and its checks"
done
for triple in aarch64-linux-gnu arm-linux-gnueabihf s390x-linux-gnu riscv64-linux-gnu powerpc64le-linux-gnu; do
	require_command "$triple-g++" "the release set, Debian package g++-$triple"
done
for target in "${targets[@]}"; do
	IFS='|' read -r name debian emulator description <<<"$target"
	[ "$emulator" = - ] || require_command "$emulator" "running the $name binary, Debian package qemu-user-static"
done
git -C "$SOURCE_DIR" rev-parse --verify -q HEAD >/dev/null || skip "$SOURCE_DIR is not a git checkout"

# is_binary_for BINARY ERE: `file` describes BINARY as ERE says.
is_binary_for()
{
	local described
	described=$(file -b "$1")
	echo "  $described"
	grep -Eq "$2" <<<"$described"
}

# The same program, twice, at different paths: its dist/ must not depend on
# where or when it was built, nor on the umask or time zone of the shell.
first="$scratch/a"
second="$scratch/the-second-clone/of/the/project"
commit=$(git -C "$SOURCE_DIR" rev-parse --short HEAD)
echo "  release sets of the committed HEAD $commit of $SOURCE_DIR"
[ -z "$(git -C "$SOURCE_DIR" status --porcelain --untracked-files=no)" ] ||
	echo "  (its changes not committed are not part of them)"
# release SOURCE CLONE UMASK TZ [ARCH...]
release()
{
	git clone -q "$SOURCE_DIR" "$2" && (cd "$2" && umask "$3" && TZ=$4 bash scripts/release.sh "${@:5}")
}
again=(x86_64 armv7l)
started=$SECONDS
check "release set built in a clone at $first" logged "$scratch/first.log" release "$SOURCE_DIR" "$first" 022 UTC ||
	finish
echo "  built in $((SECONDS - started)) s"
started=$SECONDS
check "release set built again at $second for ${again[*]}, later, umask 077, another time zone" \
	logged "$scratch/second.log" release "$SOURCE_DIR" "$second" 077 America/New_York "${again[@]}"
echo "  built in $((SECONDS - started)) s"
dist="$first/dist"

# same_dist: the second dist/ holds the first's files of its architectures
# (and SHA256SUMS), with the same bytes; its SHA256SUMS is the first's
# comment and lines for those files.
same_dist()
{
	local status=0 target name debian rest file files=()
	for target in "${targets[@]}"; do
		IFS='|' read -r name debian rest <<<"$target"
		# shellcheck disable=SC2207 # the release's file names hold no spaces
		[[ " ${again[*]} " == *" $name "* ]] &&
			files+=($(cd "$dist" && ls -A -- *-"$name" *_"$debian".deb))
	done
	# shellcheck disable=SC2010 # the listing is the file names themselves
	diff -u --label first --label second <(printf '%s\n' "${files[@]}" | LC_ALL=C sort) \
		<(find "$second/dist" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort) | sed 's/^/  /'
	[ "${PIPESTATUS[0]}" = 0 ] || status=1
	for file in "${files[@]}"; do
		echo "  $(sha256sum <"$dist/$file" | cut -c 1-64) $(sha256sum <"$second/dist/$file" 2>/dev/null | cut -c 1-64) $file"
		cmp "$dist/$file" "$second/dist/$file" || status=1
	done
	diff -u --label first --label second \
		<(awk 'NR == FNR { wanted[$0] = 1; next } /^#/ || wanted[$2]' <(printf '%s\n' "${files[@]}") "$dist/SHA256SUMS") \
		"$second/dist/SHA256SUMS" | sed 's/^/  /'
	[ "${PIPESTATUS[0]}" = 0 ] || status=1
	return $status
}
check "the second build wrote the first's files of ${again[*]}, byte for byte" same_dist

# Adding an architecture: release.sh aarch64 after release.sh x86_64 armv7l
# keeps both sets of files as they were, adds aarch64's (the first set's
# bytes), and SHA256SUMS covers all of them. A checkout at another commit
# refuses to add to that dist/, and leaves it as it was.
kept_before=$(cd "$second/dist" && sha256sum -- *-x86_64 *-armv7l *_amd64.deb *_armhf.deb)
added_dist()
{
	local file status=0
	diff -u --label before --label after <(printf '%s
' "$kept_before") \
		<(cd "$second/dist" && sha256sum -- *-x86_64 *-armv7l *_amd64.deb *_armhf.deb) | sed 's/^/  /'
	[ "${PIPESTATUS[0]}" = 0 ] || status=1
	for file in $(cd "$dist" && ls -A -- *-aarch64 *_arm64.deb); do
		cmp "$dist/$file" "$second/dist/$file" || status=1
	done
	diff -u --label SHA256SUMS --label dist/ <(awk '!/^#/ { print $2 }' "$second/dist/SHA256SUMS" | LC_ALL=C sort) \
		<(find "$second/dist" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort) | sed 's/^/  /'
	[ "${PIPESTATUS[0]}" = 0 ] || status=1
	(cd "$second/dist" && sha256sum --strict --quiet -c SHA256SUMS) || status=1
	[ "$(ls -A "$second/dist" | wc -l)" = $((1 + 3 * 4)) ] || {
		echo "  dist/ holds $(ls -A "$second/dist" | wc -l) files, not 3 architectures' and SHA256SUMS"
		status=1
	}
	return $status
}
check "release.sh aarch64 after x86_64 and armv7l built aarch64" logged "$scratch/third.log" \
	env -C "$second" bash scripts/release.sh aarch64
check "release.sh aarch64 kept x86_64 and armv7l, and SHA256SUMS covers all three" added_dist
sums_before=$(sha256sum <"$second/dist/SHA256SUMS")
git -C "$second" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "a later commit"
env -C "$second" bash scripts/release.sh riscv64 >"$scratch/mixed.log" 2>&1
check "a checkout at another commit refuses to add to dist/ (exit $?)" \
	grep -q "^release: dist/ holds the set of 'fill_verify [0-9.]*, commit $commit', not of this checkout .*one set never mixes two commits" \
	"$scratch/mixed.log"
check "the refused run left dist/ as it was" test "$(sha256sum <"$second/dist/SHA256SUMS")" = "$sums_before" \
	-a -z "$(find "$second/dist" -mindepth 1 -maxdepth 1 -name '*riscv64*')"

# sums_cover_dist: SHA256SUMS names every other file of dist/, once.
sums_cover_dist()
{
	diff -u --label SHA256SUMS --label dist/ <(awk '!/^#/ { print $2 }' "$dist/SHA256SUMS" | LC_ALL=C sort) \
		<(find "$dist" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort) | sed 's/^/  /'
	[ "${PIPESTATUS[0]}" = 0 ]
}
check "sha256sum -c SHA256SUMS passes" logged "$scratch/sums.log" \
	env -C "$dist" sha256sum -c --strict SHA256SUMS
check "SHA256SUMS covers every other file in dist/" sums_cover_dist

# A configure given a toolchain file and nothing else finds no GoogleTest
# for the target: it warns and builds the tool alone instead of failing.
toolchain_file_alone()
{
	local dir="$scratch/toolchain-file-alone"
	logged "$dir.configure.log" cmake -S "$first" -B "$dir" \
		-DCMAKE_TOOLCHAIN_FILE="$first/cmake/toolchains/riscv64-linux-gnu.cmake" || return 1
	grep -q 'No GoogleTest for riscv64 found: building the tool without its tests' "$dir.configure.log" || {
		echo "  no warning about the tests left out:"
		sed 's/^/  /' "$dir.configure.log"
		return 1
	}
	logged "$dir.build.log" cmake --build "$dir" -j "$(nproc)" &&
		is_binary_for "$dir/fill_verify" 'ELF 64-bit LSB (pie )?executable, UCB RISC-V'
}
check "a configure with only a toolchain file warns and builds the tool without tests" toolchain_file_alone

# The programs of the release, as scripts/release.sh lists them.
read -r -a programs <<<"$(sed -n 's/^programs=(\(.*\))$/\1/p' "$first/scripts/release.sh")"
check "the release's programs include fill_verify" grep -qx fill_verify < <(printf '%s\n' "${programs[@]}")
version=$(sed -n 's/^project(fill_verify VERSION \([0-9.]*\).*/\1/p' "$first/CMakeLists.txt")
epoch=$(git -C "$first" log -1 --format=%ct)
same_lines "SHA256SUMS begins with the version and the commit" "$(head -n 1 "$dist/SHA256SUMS")" \
	"# fill_verify $version, commit $commit"


# no_path BINARY: the binary holds no path of either checkout.
no_path()
{
	! grep -qaF -e "$first" -e "$second" "$1" || {
		echo "  $1 holds the path of its checkout:"
		strings "$1" | grep -F -e "$first" -e "$second" | head -n 3 | sed 's/^/    /'
		return 1
	}
}

# no_host_headers DIR: no object in the build at DIR included a header of the
# build machine's own /usr/include (the compiler's dependency lists say).
no_host_headers()
{
	local found
	[ -n "$(find "$1/CMakeFiles" -name '*.o.d')" ] || {
		echo "  no dependency lists in $1"
		return 1
	}
	found=$(find "$1/CMakeFiles" -name '*.o.d' -exec \
		grep -hoE '(^|[[:space:]])/usr/include/[^[:space:]]*' {} + | sort -u)
	[ -z "$found" ] || {
		echo "  host headers: $found"
		return 1
	}
}

# resolves_clones BINARY BUILT: the stripped BINARY still picks its block
# fill among the vector clones at load time: the unstripped BUILT has the
# clones and their resolver, and BINARY an IRELATIVE relocation to it.
resolves_clones()
{
	local symbols resolver clone
	symbols=$(nm "$2" | grep -F fill_words)
	for clone in arch_x86_64_v4 avx2 default resolver; do
		grep -q "fill_words[^ ]*\.$clone\$" <<<"$symbols" || {
			echo "  no clone .$clone of the block fill in $2"
			return 1
		}
	done
	resolver=$(awk '/fill_words[^ ]*\.resolver$/ { sub(/^0+/, "", $1); print $1 }' <<<"$symbols")
	readelf -rW "$1" | grep -qE "R_X86_64_IRELATIVE +0*$resolver\$" || {
		echo "  no IRELATIVE relocation to the resolver at $resolver"
		return 1
	}
}

# gzip_without_name_or_time PAGE.gz: gzip -n made it (no name, time 0).
gzip_without_name_or_time()
{
	local header
	header=$(od -An -tx1 -j3 -N5 "$1" | tr -d ' ')
	[ "$header" = 0000000000 ] || {
		echo "  $1: flags and time are $header"
		return 1
	}
}

# The .deb's files, with modes, owners and times, as dpkg-deb lists them.
deb_files()
{
	TZ=UTC dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $1, $2, $4, $5, $6 }' | sort -k 5
}
expected_deb_files()
{
	local stamp program
	stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')
	{
		for program in "${programs[@]}"; do
			echo "-rwxr-xr-x root/root $stamp ./usr/bin/$program"
			echo "-rw-r--r-- root/root $stamp ./usr/share/man/man1/$program.1.gz"
		done
		echo "-rw-r--r-- root/root $stamp ./usr/share/doc/fill-verify/changelog.gz"
		echo "-rw-r--r-- root/root $stamp ./usr/share/doc/fill-verify/copyright"
		echo "-rw-r--r-- root/root $stamp ./usr/share/lintian/overrides/fill-verify"
	} | sort -k 5
}

# built_using_is_real FIELD: Built-Using names two source packages, a C
# library's and a compiler's, each at the version of a package installed
# here that was built from it.
built_using_is_real()
{
	local entry source version installed
	installed=$(dpkg-query -W -f='${source:Package} ${source:Version}\n' | sort -u)
	echo "  Built-Using: $1"
	grep -qE '^(glibc|cross-toolchain-base[-a-z]*) \(= [^)]+\), gcc-12(-cross[-a-z]*)? \(= [^)]+\)$|^gcc-12(-cross[-a-z]*)? \(= [^)]+\), (glibc|cross-toolchain-base[-a-z]*) \(= [^)]+\)$' <<<"$1" ||
		return 1
	while IFS= read -r entry; do
		source=${entry%% *} version=${entry#*(= } version=${version%)}
		grep -qxF "$source $version" <<<"$installed" || {
			echo "  no installed package was built from $source $version"
			return 1
		}
	done < <(sed 's/, /\n/g' <<<"$1")
}

# lintian_clean DEB: lintian --pedantic (info and experimental tags too)
# reports no error and no warning; its tags are shown.
lintian_clean()
{
	local tags
	tags=$(lintian --pedantic --display-info --display-experimental --show-overrides \
		--tag-display-limit 0 "$1" 2>"$scratch/lintian.stderr")
	printf '%s\n' "$tags" | grep -E '^[A-Z]: ' | sed 's/^/  /'
	# The override for the static binaries is there and used.
	grep -q '^O: fill-verify: statically-linked-binary \[usr/bin/fill_verify\]$' <<<"$tags" || {
		echo "  the override for the static binaries was not used"
		return 1
	}
	! grep -qE '^[EW]: ' <<<"$tags"
}

# runs NAME BINARY RUNNER...: bounded runs of each size by the binary under
# the runner, with exact output, each file the native build's and the
# reference writer's.
runs()
{
	local name=$1 binary=$2 megabytes file
	shift 2
	for megabytes in "${sizes[@]}"; do
		file="$ext4/$name.$megabytes"
		expect "$name: bounded $megabytes MB" 0 "$(bounded_head "$megabytes")$PASS" \
			"$@" "$binary" "$file" "$megabytes"
		check "$name: $megabytes MB file is the native build's, byte for byte" \
			cmp "$file" "$ext4/native.$megabytes"
		check "$name: $megabytes MB file is the reference stream" \
			same_as_reference "$file" $((megabytes * MIB))
		rm -f "$file"
	done
}

ext4="$scratch/ext4"
mount_ext4 "$ext4" 64

# The build of the test suite writes the files that every other one must match.
for megabytes in "${sizes[@]}"; do
	file="$ext4/native.$megabytes"
	expect "native build: bounded $megabytes MB" 0 "$(bounded_head "$megabytes")$PASS" \
		"$FILL_VERIFY" "$file" "$megabytes"
	check "native build: $megabytes MB file is the reference stream" \
		same_as_reference "$file" $((megabytes * MIB))
done
# What every checker must print for the 6 MB file (the report has no
# message without a line end).
native_report="$("$FILL_VERIFY_CHECK" "$ext4/native.6")\n"

for target in "${targets[@]}"; do
	IFS='|' read -r name debian emulator description <<<"$target"
	build="$first/build/static-$name"
	binary="$dist/fill_verify-$name"
	runner=()
	[ "$emulator" = - ] || runner=("$emulator")
	compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
	echo "== $name: $compiler $("$compiler" -dumpfullversion)"
	for program in "${programs[@]}"; do
		check "$name: $program-$name is a static, stripped $name binary" \
			is_binary_for "$dist/$program-$name" "$description"
		check "$name: $program-$name holds no path of its checkout" no_path "$dist/$program-$name"
	done
	[ "$emulator" = - ] || check "$name: build used none of the build machine's headers" no_host_headers "$build"

	started=$SECONDS
	runs "$name" "$binary" "${runner[@]}"
	expect "$name: fill_verify_check-$name reports the native build's 6 MB file as the native checker does" \
		0 "$native_report" "${runner[@]}" "$dist/fill_verify_check-$name" "$ext4/native.6"
	if [ "$name" = x86_64 ]; then
		check "x86_64: the binary chooses among the vector clones at load time" \
			resolves_clones "$binary" "$build/fill_verify"
		# qemu's baseline processor has no AVX: the resolver must take the
		# baseline clone there, and it must write the same bytes.
		runs "x86_64 on qemu64" "$binary" qemu-x86_64-static -cpu qemu64
	fi

	deb="$dist/fill-verify_${version}_$debian.deb"
	check "$name: $(basename "$deb") is there" test -f "$deb" || continue
	check "$name: .deb Built-Using names the runtime libraries' sources" \
		built_using_is_real "$(dpkg-deb --field "$deb" Built-Using)"
	check "$name: lintian --pedantic finds no error and no warning" lintian_clean "$deb"
	same_lines "$name: .deb Package, Version, Architecture; no Depends, Pre-Depends or Recommends" \
		"$(dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}|${Depends}|${Pre-Depends}|${Recommends}' "$deb")" \
		"fill-verify $version $debian|||"
	same_lines "$name: .deb holds the programs and their pages, root's, at the commit's time" \
		"$(deb_files "$deb")" "$(expected_deb_files)"
	extracted="$scratch/deb.$name"
	dpkg-deb -x "$deb" "$extracted"
	for program in "${programs[@]}"; do
		check "$name: the .deb's $program is $program-$name" cmp "$extracted/usr/bin/$program" "$dist/$program-$name"
		page="$extracted/usr/share/man/man1/$program.1.gz"
		check "$name: the .deb's $program page is doc/$program.1 with the version" \
			cmp <(gzip -dc "$page") <(sed "s/@PROJECT_VERSION@/$version/" "$first/doc/$program.1")
		check "$name: the .deb's $program page is gzipped without name or time" gzip_without_name_or_time "$page"
	done
	file="$ext4/$name.deb"
	expect "$name: the .deb's fill_verify runs a bounded 2 MB run" 0 "$(bounded_head 2)$PASS" \
		"${runner[@]}" "$extracted/usr/bin/fill_verify" "$file" 2
	check "$name: the .deb's fill_verify wrote the native build's 2 MB" \
		cmp -n $((2 * MIB)) "$file" "$ext4/native.4"
	check "$name: the .deb's md5sums cover every file" \
		env -C "$extracted" md5sum --quiet --strict -c <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums)
	same_lines "$name: the .deb's md5sums name every file" \
		"$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums | awk '{ print $2 }' | sort)" \
		"$(cd "$extracted" && find usr -type f | sort)"
	check "$name: the .deb's copyright is packaging/copyright" \
		cmp "$extracted/usr/share/doc/fill-verify/copyright" "$first/packaging/copyright"
	rm -rf "$file" "$extracted"
	echo "  runs took $((SECONDS - started)) s"
done

finish
