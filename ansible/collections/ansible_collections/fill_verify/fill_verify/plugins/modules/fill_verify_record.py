# Documentation of the action plugin of the same name (plugins/action/fill_verify_record.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_record
short_description: Make a host's fill_verify rows
description:
  - Makes one row per target: the runner's verdict of each target that ran, ERROR, STOPPED or PLANNED with the reason for the others.
  - Returns results, for the host fact fill_verify_results.
author: fill_verify developers
options:
  rows:
    type: list
    required: true
    description: The host's targets, from fill_verify_settings.
    elements: dict
  refused:
    type: list
    required: true
    description: Per target, why it may not run, or empty.
    elements: str
  host_error:
    type: str
    required: false
    description: Why nothing could run on the host.
  results:
    type: list
    required: false
    description: The rows of the targets that ran, from fill_verify_watch.
    elements: dict
  failure:
    type: str
    required: false
    description: Why the play stopped on the host, for the targets without a verdict.
  stop:
    type: bool
    required: false
    description: Whether fill_verify_stop was set.
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
