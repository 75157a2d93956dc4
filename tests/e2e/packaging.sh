# Installing this build tree: `cmake --install` puts the tool and the checker
# in bin and their manual pages in share/man/man1, the installed programs
# run, each page renders without warnings, fits 80 columns, shows the
# version in its footer and names every message its program prints. (The
# .debs are the release set's, checked with lintian in architectures.sh.)
# Needs no root.
. "$(dirname "$0")/lib.sh"

: "${BUILD_DIR:?BUILD_DIR must name the build tree to install and package}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

require_command groff "rendering the manual page"
require_command gzip "reading the manual page"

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

# configured PROGRAM: doc/PROGRAM.1 as the build writes it, with the version.
configured()
{
	sed "s/@PROJECT_VERSION@/$version/" "$source_dir/doc/$1.1"
}

# fits_80_columns PAGE.gz: rendered for a terminal of 80 columns (man's
# line length of 78), no line is wider than 80.
fits_80_columns()
{
	local wide
	wide=$(gzip -dc "$1" | groff -man -Tascii -rLL=78n -P-c -P-b -P-u 2>/dev/null | awk 'length > 80')
	[ -z "$wide" ] || {
		printf '%s\n' "$wide" | sed 's/^/  wider than 80: /'
		return 1
	}
}

# footer PAGE.gz: the last line of the rendered page, runs of blanks made one.
footer()
{
	gzip -dc "$1" | groff -man -Tascii -rLL=78n -P-c -P-b -P-u 2>/dev/null | grep . | tail -n 1 | tr -s ' '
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
		sed -e 's/^"//' -e 's/"$//' -e 's/\\n//g' -e 's/%[-0-9.]*[a-z]*[diouxXscpf]/\n/g' |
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
check "installed page is doc/fill_verify.1 with the version" cmp <(gzip -dc "$page") <(configured fill_verify)
check "page renders without warnings" renders_clean "$page"
check "page fits 80 columns" fits_80_columns "$page"
same_lines "page footer shows the version" "$(footer "$page")" "fill_verify $version 2026-12-15 FILL_VERIFY(1)"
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
check "installed checker page is doc/fill_verify_check.1 with the version" \
	cmp <(gzip -dc "$check_page") <(configured fill_verify_check)
check "checker page renders without warnings" renders_clean "$check_page"
check "checker page fits 80 columns" fits_80_columns "$check_page"
same_lines "checker page footer shows the version" "$(footer "$check_page")" \
	"fill_verify $version 2026-12-15 FILL_VERIFY_CHECK(1)"
same_lines "checker page names the other programs' pages in SEE ALSO" \
	"$(page_text "$check_page" | grep -A1 -x 'SEE ALSO' | tail -n 1)" " fill_verify(1), fill_verify_probe(1), cmp(1), mincore(2)"
same_lines "tool page names the other programs' pages in SEE ALSO" \
	"$(page_text "$page" | grep -A1 -x 'SEE ALSO' | tail -n 1)" " fill_verify_check(1), fill_verify_probe(1), pv(1), mincore(2), proc(5)"
check "checker page names every message the checker prints" \
	names_every_message "$check_page" fill_verify_check
probe_page="$root/usr/local/share/man/man1/fill_verify_probe.1.gz"
check "installed probe page is doc/fill_verify_probe.1 with the version" \
	cmp <(gzip -dc "$probe_page") <(configured fill_verify_probe)
check "probe page renders without warnings" renders_clean "$probe_page"
check "probe page fits 80 columns" fits_80_columns "$probe_page"
same_lines "probe page footer shows the version" "$(footer "$probe_page")" \
	"fill_verify $version 2026-12-15 FILL_VERIFY_PROBE(1)"
check "probe page names the other programs' pages in SEE ALSO" \
	grep -q 'fill_verify(1), fill_verify_check(1)' <<<"$(page_text "$probe_page" | sed -n '/^SEE ALSO$/,$p')"

finish
