#!/usr/bin/env bash
# Builds fill_verify, fill_verify_check and fill_verify_probe (installing a
# compiler, CMake and the JSON library of the checker and the probe first
# where missing) and runs fill_verify on a test file in the current folder.
#   scripts/build-and-run.sh [FILE [MEGABYTES]]
# FILE defaults to ./fill_verify.test, MEGABYTES to 256 (0 fills the disk).
# After a PASS a test file that is a regular file is removed; after a FAIL it
# is kept for fill_verify_check, and the script says where it is. Exits with
# the tool's own status: 0 for RESULT:PASS, 255 otherwise.
set -eu

file=${1:-fill_verify.test}
megabytes=${2:-256}
project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"

install_missing g++ cmake make nlohmann-json3-dev >&2
# Build messages go to standard error, so standard output is the tool's alone.
(cd "$project" && cmake --preset tool && cmake --build --preset tool -j "$(nproc)") >&2

status=0
"$project/build/tool/fill_verify" "$file" "$megabytes" || status=$?
if [ -f "$file" ] && [ ! -L "$file" ]; then
	if [ "$status" = 0 ]; then
		rm -f -- "$file"
	else
		echo "build-and-run: the test file stays at $(realpath -- "$file") for a look with $project/build/tool/fill_verify_check/fill_verify_check" >&2
	fi
fi
exit "$status"
