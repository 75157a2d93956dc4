# Documentation of the action plugin of the same name (plugins/action/fill_verify_settings.py);
# the plugin does the work on the controller.

DOCUMENTATION = r"""
---
module: fill_verify_settings
short_description: Read the fill_verify role's variables for a host into their types
description:
  - Reads the role's variables once on the controller: text booleans and numbers become their types, every problem becomes the host's error or a target's refusal, unknown fill_verify_* variables are named in a warning.
  - Returns settings, host_error, rows (the targets as path, megabytes and mode) and refused (per row, why it may not run).
author: fill_verify developers
options: {}
"""

EXAMPLES = r"""
# Used by the role fill_verify.fill_verify.fill_verify.
"""

RETURN = r"""
"""
