# The tool linked static for x86_64 and, with the toolchain files in
# cmake/toolchains/, for aarch64, armhf and s390x (big-endian); each run
# under qemu-user (x86_64 natively) on an ext4 image. Every build must print
# the same output, pass its own read-back and leave exactly the bytes of the
# native build's file and of the reference writer: the words of the test
# file are little-endian whatever the host's byte order.
#
# Needs SOURCE_DIR (the project), ARCH_BUILD_DIR (where the four builds go;
# kept between runs, so that a second run only rebuilds what changed) and
# ARCH_BUILD_TYPE (the CMake build type for them, Release when empty).
. "$(dirname "$0")/lib.sh"

: "${SOURCE_DIR:?SOURCE_DIR must name the source directory of the project}"
: "${ARCH_BUILD_DIR:?ARCH_BUILD_DIR must name a directory for the builds}"
build_type=${ARCH_BUILD_TYPE:-Release}

# name | toolchain file (none: the build machine's compiler) | emulator (-:
# none) | what `file` says of a static binary for it (ERE)
targets=(
	'x86_64||-|ELF 64-bit LSB executable, x86-64, .*statically linked'
	'aarch64|aarch64-linux-gnu|qemu-aarch64-static|ELF 64-bit LSB executable, ARM aarch64, .*statically linked'
	'armhf|arm-linux-gnueabihf|qemu-arm-static|ELF 32-bit LSB executable, ARM, EABI5 .*statically linked'
	's390x|s390x-linux-gnu|qemu-s390x-static|ELF 64-bit MSB executable, IBM S/390, .*statically linked'
)
# A partial block only, exactly one whole block, a whole and a partial one.
sizes=(1 4 6)

require_root "loop-mounted ext4 and the cache drop"
require_command cmake "building for each architecture"
require_command file "telling each binary's architecture"
for target in "${targets[@]}"; do
	IFS='|' read -r name toolchain emulator description <<<"$target"
	[ -z "$toolchain" ] && continue
	require_command "$toolchain-g++" "the $name build, Debian package g++-$toolchain"
	require_command "$emulator" "running the $name build, Debian package qemu-user-static"
done

# build NAME TOOLCHAIN: configures and builds the static tool alone into
# $ARCH_BUILD_DIR/NAME, its messages in configure.log and build.log there.
build()
{
	local dir="$ARCH_BUILD_DIR/$1" toolchain=()
	[ -n "$2" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/toolchains/$2.cmake")
	mkdir -p "$dir"
	logged "$dir/configure.log" cmake -S "$SOURCE_DIR" -B "$dir" "${toolchain[@]}" \
		-DCMAKE_BUILD_TYPE="$build_type" -DBUILD_TESTING=OFF -DFILL_VERIFY_STATIC=ON &&
		logged "$dir/build.log" cmake --build "$dir" --target fill_verify -j "$(nproc)"
}

# is_binary_for BINARY ERE: `file` describes BINARY as ERE says.
is_binary_for()
{
	local described
	described=$(file -b "$1")
	echo "  $described"
	grep -Eq "$2" <<<"$described"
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

for target in "${targets[@]}"; do
	IFS='|' read -r name toolchain emulator description <<<"$target"
	started=$SECONDS
	check "$name: static build" build "$name" "$toolchain" || continue
	dir="$ARCH_BUILD_DIR/$name"
	binary="$dir/fill_verify"
	compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake)
	echo "  $compiler $("$compiler" -dumpfullversion), $build_type, built in $((SECONDS - started)) s"
	check "$name: binary is a static $name one" is_binary_for "$binary" "$description"
	runner=()
	if [ -n "$toolchain" ]; then
		check "$name: build used none of the build machine's headers" no_host_headers "$dir"
		runner=("$emulator")
	fi

	started=$SECONDS
	for megabytes in "${sizes[@]}"; do
		file="$ext4/$name.$megabytes"
		expect "$name: bounded $megabytes MB" 0 "$(bounded_head "$megabytes")$PASS" \
			"${runner[@]}" "$binary" "$file" "$megabytes"
		check "$name: $megabytes MB file is the native build's, byte for byte" \
			cmp "$file" "$ext4/native.$megabytes"
		check "$name: $megabytes MB file is the reference stream" \
			same_as_reference "$file" $((megabytes * MIB))
		rm -f "$file"
	done
	echo "  runs took $((SECONDS - started)) s"
done

finish
