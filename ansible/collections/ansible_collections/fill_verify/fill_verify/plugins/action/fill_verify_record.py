# Makes a host's rows, one per target (module_utils/fill_verify_row.py,
# host_rows): the verdicts of the targets that ran, and ERROR, STOPPED or
# PLANNED with the reason for the others (failure: why the play stopped on
# the host, for the targets without a verdict). Returns them as results,
# and as the host fact fill_verify_results. Returns them as results, for the
# host fact fill_verify_results; what came from the host is never templated.
from __future__ import annotations

from typing import Any, Dict, Optional

from ansible.plugins.action import ActionBase
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import fill_verify_row


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec={
            "rows": {"type": "list", "elements": "dict", "required": True},
            "refused": {"type": "list", "elements": "str", "required": True},
            "host_error": {"type": "str", "default": ""},
            "results": {"type": "list", "elements": "dict"},
            "stop": {"type": "bool", "default": False},
            "failure": {"type": "str", "default": ""},
        })
        if len(args["refused"]) != len(args["rows"]):
            result.update({"failed": True, "msg": "rows and refused differ in length"})
            return result
        rows = fill_verify_row.host_rows(args["rows"], args["refused"], args["host_error"], args["results"],
                                         args["stop"], args["failure"])
        result.update({"results": rows, "changed": False, "ansible_facts": {"fill_verify_results": rows}})
        return result
