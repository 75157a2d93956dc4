#!/usr/bin/env bash
# Builds fill_verify and fill_verify_check (installing a compiler, CMake and
# the checker's JSON library first where missing) and runs fill_verify on a
# test file in the current folder.
#   scripts/build-and-run.sh [FILE [MEGABYTES]]
# FILE defaults to ./fill_verify.test, MEGABYTES to 256 (0 fills the disk).
# Exits with the tool's own status: 0 for RESULT:PASS, 255 otherwise.
set -eu

file=${1:-fill_verify.test}
megabytes=${2:-256}
project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/common.sh"

install_missing g++ cmake make nlohmann-json3-dev >&2
# Build messages go to standard error, so standard output is the tool's alone.
(cd "$project" && cmake --preset tool && cmake --build --preset tool -j "$(nproc)") >&2

exec "$project/build/tool/fill_verify" "$file" "$megabytes"
