# fill_verify_probe killed with SIGKILL at several points of a probe of a
# slow fake (each write request to the fault file system sleeps first), and
# one undo killed too: a second probe refuses over the journal left, and
# --undo brings back every byte the fake stores. The points are set by what
# the journal holds: the first round's blocks kept, blocks of the narrowing
# kept past the first round's 16 (records of 40 bytes and a 512-byte block
# each, and a header of at most 4 KiB: the narrowing keeps some 13 more),
# and, on a genuine slow fake, the first round's blocks kept while the cache
# push runs.
. "$(dirname "$0")/lib.sh"

PROBE=${FILL_VERIFY_PROBE:-}
[ -n "$PROBE" ] && [ -x "$PROBE" ] || skip "fill_verify_probe was not built (needs nlohmann-json3-dev)"
require_root "loop devices"
require_fault_fs
requirements_done
. "$(dirname "$0")/probe_lib.sh"

new_fake slow $ODD_WRAP wrap=$ODD_WRAP write_delay_us=2000
killed_and_undone "first round" 1
killed_and_undone "narrowing" $((16 * (40 + 512))) undo-killed
# The wrap shows how little the fake's cache holds, so its pushes are short:
# the push at the whole bound is a drive's that shows no loss.
new_fake slow_genuine $ODD_WRAP write_delay_us=2000
killed_and_undone "push through the cache" 1 push

finish
