# Reads the role's variables for one host once, on the controller, into
# their types (module_utils/fill_verify_settings.py says how). Returns
# settings, host_error, rows and refused; never fails the host: every
# problem becomes an ERROR row.
from __future__ import annotations

from typing import Any, Dict, Optional

from ansible.plugins.action import ActionBase
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import fill_verify_settings


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        self.validate_argument_spec(argument_spec={})
        found = fill_verify_settings.read_task_vars(self._templar.template, task_vars or {})
        warnings = found.pop("warnings")
        if warnings:
            result["warnings"] = warnings
        result.update(found)
        result["changed"] = False
        return result

