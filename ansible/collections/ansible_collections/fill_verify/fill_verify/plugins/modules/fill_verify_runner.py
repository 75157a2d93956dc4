# Documentation of the action plugin of the same name (plugins/action/fill_verify_runner.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_runner
short_description: Run a subcommand of the fill_verify runner from Ansible's temporary folder on the host
description:
  - Copies the role's runner and the row module into Ansible's temporary folder on the host, runs a subcommand there and removes them.
  - preflight returns refused, with the runner's answer for each target not yet refused; stop returns stopped, the runs it stopped.
author: fill_verify developers
options:
  command:
    type: str
    required: true
    description: preflight or stop.
    choices: [preflight, stop]
  python:
    type: str
    required: true
    description: The host's Python.
  config:
    type: dict
    required: false
    description: For preflight, the runner's configuration of the runs.
  refused:
    type: list
    required: false
    description: For preflight, why each target may not run, or empty.
    elements: str
  work_dir:
    type: str
    required: false
    description: For stop, the host's work folder.
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
