# Documentation of the action plugin of the same name (plugins/action/fill_verify_report.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_report
short_description: Write the fill_verify report of a play on the controller
description:
  - Shows every verdict of every host of the play, then writes summary.csv, junit.xml, results.json and report.html into a folder of the run's own and links them.
  - Returns report_path and the counts targets, passed, not_passed and failing.
author: fill_verify developers
options:
  hosts:
    type: list
    required: true
    description: The play's hosts; each one's fill_verify_results is read as it was set.
    elements: str
  report_dir:
    type: str
    required: true
    description: Controller folder of the reports.
  python:
    type: str
    required: false
    description: The controller's Python, which writes report.html.
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
