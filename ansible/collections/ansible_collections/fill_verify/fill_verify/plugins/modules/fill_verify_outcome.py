# Documentation of the action plugin of the same name (plugins/action/fill_verify_outcome.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_outcome
short_description: Fail a host unless every one of its fill_verify targets passed
description:
  - Reads the host's fill_verify_results as they were set and fails the host, naming each target that did not pass with its result and reason; PLANNED and STOPPED are not passes.
author: fill_verify developers
options:
  report_path:
    type: str
    required: false
    description: The report's folder, named in the message.
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify (report.yml).
"""

RETURN = r"""
"""
