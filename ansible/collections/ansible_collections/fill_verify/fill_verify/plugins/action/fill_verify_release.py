# Checks, on the controller, the release programs a host needs for its
# architecture against the release folder's SHA256SUMS, before anything is
# copied: fill_verify always, fill_verify_check for a target in check mode,
# fill_verify_probe for one in probe mode (of the targets not refused).
# Returns host_error (why nothing may run on the host: no release folder,
# the first program missing or not matching its line, or "") and programs (each program's
# name on the host and its file on the controller).
from __future__ import annotations

import hashlib
import os
import re
from typing import Any, Dict, List, Optional, Tuple

from ansible.plugins.action import ActionBase

# The programs each mode needs beside the tool, and what the messages call them.
COMPANIONS = (("check", "fill_verify_check", "checker"), ("probe", "fill_verify_probe", "probe"))


def listed_sums(release: str, name: str) -> List[str]:
    """The checksums SHA256SUMS in release gives for name (sha256sum's
    format, text or binary), none when it cannot be read."""
    try:
        with open(os.path.join(release, "SHA256SUMS"), "rb") as source:
            text = source.read().decode("utf-8", "surrogateescape")
    except OSError:
        return []
    return re.findall(r"(?m)^([0-9a-fA-F]{64}) [ *]" + re.escape(name) + r"$", text)


def sha256(path: str) -> Optional[str]:
    try:
        digest = hashlib.sha256()
        with open(path, "rb") as source:
            for block in iter(lambda: source.read(1048576), b""):
                digest.update(block)
        return digest.hexdigest()
    except OSError:
        return None


def problem(release: str, program: str, architecture: str, what: str) -> str:
    """Why release's program for architecture may not go to a host, or ""."""
    if not os.path.isdir(release):
        # The default is the dist/ of the checkout that holds the
        # collection; an installed collection has none beside it.
        return ("no release folder %s: set fill_verify_release_dir to the folder that "
                "scripts/release.sh wrote (fill_verify-ARCH and SHA256SUMS)" % release)
    name = "%s-%s" % (program, architecture)
    path = os.path.join(release, name)
    if not os.path.exists(path):
        return "no %s for architecture %s: %s is missing" % (what, architecture, path)
    listed = listed_sums(release, name)
    if len(listed) != 1 or listed[0].lower() != sha256(path):
        return "bad checksum: %s %s %s/SHA256SUMS" % (
            name, "does not match its line in" if len(listed) == 1 else "has no single line in", release)
    return ""


def needed(rows: List[Dict[str, Any]], refused: List[str]) -> List[Tuple[str, str]]:
    """(program, what the messages call it) for every program the targets
    that may run need, the tool first."""
    modes = {row.get("mode") for row, why in zip(rows, refused) if not why}
    return [("fill_verify", "binary")] + [(program, what) for mode, program, what in COMPANIONS
                                          if mode in modes]


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec={
            "release_dir": {"type": "str", "required": True},
            "architecture": {"type": "str", "required": True},
            "rows": {"type": "list", "elements": "dict", "required": True},
            "refused": {"type": "list", "elements": "str", "required": True},
        })
        release = os.path.realpath(args["release_dir"])
        host_error = ""
        programs = []
        for program, what in needed(args["rows"], args["refused"]):
            host_error = problem(release, program, args["architecture"], what)
            if host_error:
                break
            programs.append({"name": program,
                             "src": os.path.join(release, "%s-%s" % (program, args["architecture"]))})
        result.update({"host_error": host_error, "programs": [] if host_error else programs,
                       "changed": False})
        return result
