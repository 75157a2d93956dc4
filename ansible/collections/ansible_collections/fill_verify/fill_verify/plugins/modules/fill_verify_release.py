# Documentation of the action plugin of the same name (plugins/action/fill_verify_release.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_release
short_description: Check the release programs a host needs against SHA256SUMS
description:
  - Checks on the controller fill_verify-ARCH, and fill_verify_check-ARCH and fill_verify_probe-ARCH for targets in check and probe mode, against the release folder's SHA256SUMS.
  - Returns host_error (the first program missing or not matching, or empty) and programs (name and controller file of each).
author: fill_verify developers
options:
  release_dir:
    type: str
    required: true
    description: Controller folder with the programs and SHA256SUMS.
  architecture:
    type: str
    required: true
    description: The host's architecture, as uname -m prints it.
  rows:
    type: list
    required: true
    description: The host's targets (path, megabytes, mode).
    elements: dict
  refused:
    type: list
    required: true
    description: Per target, why it may not run, or empty.
    elements: str
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
