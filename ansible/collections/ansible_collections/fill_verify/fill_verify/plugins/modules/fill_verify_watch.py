# Documentation of the action plugin of the same name (plugins/action/fill_verify_watch.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_watch
short_description: Start a host's fill_verify runs and watch them until they end
description:
  - Starts the runs as fill_verify_runner's start does, in one command that copies the release programs and the runner into a folder of the run's own.
  - Asks the runner on the host how the run stands, shows each running target's progress, retries failed polls; every poll has a time limit.
  - Gives a host up once its polls have failed for poll_retries times poll_interval seconds in a row, and at the latest at the run's time limit plus a grace.
  - Removes the run's folder once its verdicts are in.
  - Returns results, a row per target, gone (whether the host was given up) and polls.
author: fill_verify developers
options:
  work_dir:
    type: str
    required: true
    description: The host's work folder.
  settings:
    type: dict
    required: true
    description: The settings from fill_verify_settings (timeout, poll_interval, poll_retries among them).
  rows:
    type: list
    required: true
    description: The host's targets from fill_verify_settings.
    elements: dict
  refused:
    type: list
    required: true
    description: Why each target may not run, or empty, from the preflight.
    elements: str
  release_dir:
    type: str
    required: true
    description: The controller folder with the release programs and SHA256SUMS.
  architecture:
    type: str
    required: true
    description: The host's architecture, from the preflight.
  python:
    type: str
    required: true
    description: The host's Python, from the preflight.
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
