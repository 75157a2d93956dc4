# Documentation of the action plugin of the same name (plugins/action/fill_verify_watch.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_watch
short_description: Watch a host's fill_verify runner until its runs end
description:
  - Asks the runner on the host how the run stands, shows each running target's progress, retries failed polls.
  - Returns results, a row per target, and gone (whether the host stopped answering).
author: fill_verify developers
options:
  python:
    type: str
    required: true
    description: The host's Python.
  runner:
    type: str
    required: true
    description: The runner on the host.
  run_dir:
    type: str
    required: true
    description: The run's folder on the host.
  interval:
    type: int
    required: true
    description: Seconds between two polls.
  retries:
    type: int
    required: true
    description: Polls in a row that may fail.
  targets:
    type: list
    required: true
    description: The targets that run, in order.
    elements: dict
  journals:
    type: list
    required: false
    description: Per target, where its probe keeps its undo journal.
    elements: raw
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
