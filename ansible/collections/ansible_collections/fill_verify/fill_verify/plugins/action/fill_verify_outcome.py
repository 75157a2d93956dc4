# Fails the host it runs for unless every one of its targets passed, with a
# message that names each target that did not (its result and reason):
# after the report, so that the PLAY RECAP counts each host that failed, and
# only those. PLANNED (nothing ran) and STOPPED are not passes. Reads the
# host's rows as they were set (fill_verify_results, or why the play
# stopped on it, fill_verify__failure): what came from the host is never
# templated.
from __future__ import annotations

from typing import Any, Dict, Optional

from ansible.plugins.action import ActionBase
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import fill_verify_row, fill_verify_settings


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        task_vars = task_vars or {}
        _, args = self.validate_argument_spec(argument_spec={
            "report_path": {"type": "str", "default": ""},
        })
        host = task_vars.get("inventory_hostname", "")
        rows = fill_verify_row.hosts_rows({host: task_vars["hostvars"].raw_get(host)})
        # A WARN (the tool passed, the drive's SMART warns) fails the host
        # only where fill_verify_fail_on_warn is set.
        strict, _ = fill_verify_settings.to_bool("fill_verify_fail_on_warn", self._templar.template(
            task_vars.get("fill_verify_fail_on_warn", False)))
        message = fill_verify_row.outcome(host, rows, passes=("PASS",) if strict else ("PASS", fill_verify_row.WARN))
        result["changed"] = False
        if message:
            result.update({"failed": True, "msg": message + ("; see %s" % args["report_path"]
                                                             if args["report_path"] else "")})
        else:
            result["msg"] = "every target of %s passed" % host
        return result
