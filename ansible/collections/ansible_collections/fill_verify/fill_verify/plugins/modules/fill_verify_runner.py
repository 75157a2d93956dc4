# Documentation of the action plugin of the same name (plugins/action/fill_verify_runner.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_runner
short_description: Run a command of the fill_verify runner on the host in one round trip
description:
  - Runs one command on the host whose standard input carries the role's runner, the row module and, for start, the sampler and the release programs; nothing is copied beforehand.
  - preflight gathers the architecture, checks the release programs against SHA256SUMS on the controller and asks the runner which targets may run, writing nothing; it returns host_error, refused, python and architecture.
  - start writes the release programs and the runner into a folder of the run's own under the work folder and starts the runs there; it returns run and targets.
  - stop stops every live run under the work folder (in check mode it only names them) and returns stopped.
author: fill_verify developers
options:
  command:
    type: str
    required: true
    description: preflight, start or stop.
    choices: [preflight, start, stop]
  work_dir:
    type: str
    required: true
    description: The host's work folder.
  settings:
    type: dict
    required: false
    description: For preflight and start, the settings from fill_verify_settings.
  rows:
    type: list
    required: false
    description: For preflight and start, the host's targets from fill_verify_settings.
    elements: dict
  refused:
    type: list
    required: false
    description: For preflight and start, why each target may not run, or empty.
    elements: str
  host_error:
    type: str
    required: false
    description: For preflight, why nothing may run on the host already.
  release_dir:
    type: str
    required: false
    description: For preflight and start, the controller folder with the release programs and SHA256SUMS.
  architecture:
    type: str
    required: false
    description: For start, the host's architecture, as preflight found it.
  python:
    type: str
    required: false
    description: The host's Python (by default ansible_python_interpreter, else python3).
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
