# Installing and packaging this build tree: `cmake --install` puts the tool
# and the checker in bin and their manual pages in share/man/man1, the
# installed programs run, each page renders without warnings and names every
# message its program prints, and cpack makes a .deb with the right control
# fields and files whose binaries run. Needs no root.
. "$(dirname "$0")/lib.sh"

: "${BUILD_DIR:?BUILD_DIR must name the build tree to install and package}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

require_command groff "rendering the manual page"
require_command gzip "reading the manual page"
require_command cpack "building the .deb"
require_command dpkg-deb "reading the .deb"
require_command dpkg-shlibdeps "working out the .deb's Depends"
require_command file "cpack's scan for binaries"

version=$(sed -n 's/^project(fill_verify VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || skip "no project version found in $source_dir/CMakeLists.txt"

# The regular files under a folder, with their modes, as paths from it.
files_under()
{
	(cd "$1" && find . -type f -printf '%M %p\n' | sort -k 2)
}

# renders_clean PAGE.gz: groff formats the page without a single warning.
renders_clean()
{
	local warnings
	warnings=$(gzip -dc "$1" | groff -man -ww -z 2>&1)
	[ -z "$warnings" ] || {
		printf '%s\n' "$warnings" | sed 's/^/  /'
		return 1
	}
}

# The page as plain text, one line per paragraph, runs of blanks made one.
page_text()
{
	gzip -dc "$1" | groff -man -Tascii -rLL=2000n -rHY=0 -P-c -P-b -P-u 2>/dev/null | tr -s ' '
}

# message_pieces FOLDER...: every fixed piece of text in a program's
# messages: the string literals of its sources in the FOLDERs of the source
# tree (leaving out comments, preprocessor lines and static_assert texts),
# cut at the printf conversions. Pieces under 3 characters ("'", "3") say
# nothing.
message_pieces()
{
	local folder
	for folder in "$@"; do cat "$source_dir/$folder"/*.cpp; done |
		grep -v -E '^[[:space:]]*(#|//)|static_assert' | grep -o '"\([^"\\]\|\\.\)*"' |
		sed -e 's/^"//' -e 's/"$//' -e 's/\\n//g' -e 's/%[-0-9.]*[a-z]*[diouxXscp]/\n/g' |
		sed -e 's/^ *//' -e 's/ *$//' | tr -s ' ' | awk 'length >= 3' | sort -u
}

# names_every_message PAGE.gz FOLDER...: each piece of every message of the
# sources in the FOLDERs is in the page.
names_every_message()
{
	local text piece missing=0 count=0
	text=$(page_text "$1")
	shift
	while IFS= read -r piece; do
		count=$((count + 1))
		grep -qF -- "$piece" <<<"$text" || {
			echo "  not in the manual page: '$piece'"
			missing=1
		}
	done < <(message_pieces "$@")
	# Guards against a scan of the sources that finds nothing.
	[ "$count" -ge 20 ] || {
		echo "  only $count message pieces found in the sources"
		return 1
	}
	return $missing
}

# --- cmake --install into a staging folder
root="$scratch/root"
check "cmake --install" logged "$scratch/install.log" \
	env DESTDIR="$root" cmake --install "$BUILD_DIR" --prefix /usr/local
same_lines "install puts the programs in bin and the pages in share/man/man1, nothing else" \
	"$(files_under "$root")" \
	"-rwxr-xr-x ./usr/local/bin/fill_verify
-rwxr-xr-x ./usr/local/bin/fill_verify_check
-rwxr-xr-x ./usr/local/bin/fill_verify_probe
-rw-r--r-- ./usr/local/share/man/man1/fill_verify.1.gz
-rw-r--r-- ./usr/local/share/man/man1/fill_verify_check.1.gz
-rw-r--r-- ./usr/local/share/man/man1/fill_verify_probe.1.gz"

installed="$root/usr/local/bin/fill_verify"
page="$root/usr/local/share/man/man1/fill_verify.1.gz"
expect "installed tool runs a bounded run" 0 "$(bounded_head 2)$DROP$PASS" \
	"$installed" "$scratch/installed.test" 2
check "installed tool wrote 2 MiB of pattern" same_as_reference "$scratch/installed.test" $((2 * MIB))
check "installed page is doc/fill_verify.1" cmp <(gzip -dc "$page") "$source_dir/doc/fill_verify.1"
check "page renders without warnings" renders_clean "$page"
check "page names every message the tool prints" names_every_message "$page" fill_verify page_cache

# checked_clean CHECKER FILE MB: the checker's report on FILE, MB MiB of
# the pattern as the tool wrote them, ends in a pass.
checked_clean()
{
	"$1" "$2" >"$scratch/check.out" && tail -n 3 "$scratch/check.out" | head -n 1 | grep -qx "ok offset 0 length $(($3 * MIB))" &&
		tail -n 1 "$scratch/check.out" | grep -qx 'RESULT:PASS' || {
		sed 's/^/  /' "$scratch/check.out"
		return 1
	}
}
check "installed checker passes the installed tool's file" \
	checked_clean "$root/usr/local/bin/fill_verify_check" "$scratch/installed.test" 2
check_page="$root/usr/local/share/man/man1/fill_verify_check.1.gz"
check "installed checker page is doc/fill_verify_check.1" \
	cmp <(gzip -dc "$check_page") "$source_dir/doc/fill_verify_check.1"
check "checker page renders without warnings" renders_clean "$check_page"
check "checker page names every message the checker prints" \
	names_every_message "$check_page" fill_verify_check

# --- the .deb
check "cpack builds the package" logged "$scratch/cpack.log" \
	cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$scratch/cpack" || finish
debs=("$scratch"/cpack/*.deb)
arch=$(dpkg --print-architecture)
same_lines "cpack makes one .deb, named for package, version and architecture" \
	"${debs[*]}" "$scratch/cpack/fill-verify_${version}_$arch.deb"
deb=${debs[0]}

field()
{
	dpkg-deb --field "$deb" "$1"
}
same_lines "control: Package" "$(field Package)" fill-verify
same_lines "control: Version is the project's" "$(field Version)" "$version"
same_lines "control: Architecture" "$(field Architecture)" "$arch"
same_lines "control: Section" "$(field Section)" utils
check "control: Maintainer is a name and an address" grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)"
check "control: Description has a summary and a long text" \
	grep -qE '^[a-z].{10,78}$' <<<"$(field Description | head -n 1)"
check "control: Description's long text" test "$(field Description | wc -l)" -ge 3

# Depends must name the package of each shared library the binary loads,
# as dpkg itself records which package owns the library file.
extracted="$scratch/deb"
dpkg-deb -x "$deb" "$extracted"
depends_cover_libraries()
{
	local depends library path owner missing=0 found=0
	depends=$(field Depends)
	while read -r library path; do
		owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null) || {
			echo "  no package owns $path"
			missing=1
			continue
		}
		owner=${owner%%:*}
		found=$((found + 1))
		# Package names compared as plain text (libstdc++6 holds regex
		# characters), with the version constraints taken off.
		sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends" | grep -qxF "$owner" || {
			echo "  Depends '$depends' lacks $owner (for $library)"
			missing=1
		}
	done < <(ldd "$extracted/usr/bin/fill_verify" "$extracted/usr/bin/fill_verify_check" "$extracted/usr/bin/fill_verify_probe" |
		awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' | sort -u)
	[ "$found" -ge 1 ] || {
		echo "  ldd found no shared library"
		return 1
	}
	return $missing
}
check "control: Depends names the package of every library the binaries need" depends_cover_libraries

same_lines "the .deb holds the programs and their pages under /usr, owned by root" \
	"$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k 3)" \
	"-rwxr-xr-x root/root ./usr/bin/fill_verify
-rwxr-xr-x root/root ./usr/bin/fill_verify_check
-rwxr-xr-x root/root ./usr/bin/fill_verify_probe
-rw-r--r-- root/root ./usr/share/man/man1/fill_verify.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/fill_verify_check.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/fill_verify_probe.1.gz"
for binary in fill_verify fill_verify_check fill_verify_probe; do
	check "the packaged $binary is stripped" grep -q ', stripped' <<<"$(file -b "$extracted/usr/bin/$binary")"
done
check "the packaged checker page is doc/fill_verify_check.1" \
	cmp <(gzip -dc "$extracted/usr/share/man/man1/fill_verify_check.1.gz") "$source_dir/doc/fill_verify_check.1"
check "the packaged page is doc/fill_verify.1" \
	cmp <(gzip -dc "$extracted/usr/share/man/man1/fill_verify.1.gz") "$source_dir/doc/fill_verify.1"
expect "the packaged tool runs a bounded run" 0 "$(bounded_head 3)$DROP$PASS" \
	"$extracted/usr/bin/fill_verify" "$scratch/packaged.test" 3
check "the packaged tool wrote 3 MiB of pattern" same_as_reference "$scratch/packaged.test" $((3 * MIB))
check "the packaged checker passes the packaged tool's file" \
	checked_clean "$extracted/usr/bin/fill_verify_check" "$scratch/packaged.test" 3

finish
