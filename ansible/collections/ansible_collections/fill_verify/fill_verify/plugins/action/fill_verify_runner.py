# Runs a subcommand of the role's runner (files/fill_verify_runner.py) on the
# host, copied with the row module it imports into Ansible's temporary
# folder there, which is removed afterwards: nothing is left in the work
# folder, in check mode either.
#   preflight  asks which of the targets in config (the runner's CONFIG)
#              may run, and returns refused: the given refused list with
#              the runner's answer put in for each target that was not
#              refused yet (config's targets are those, in order), and
#              targets: config's targets that may run, the ones to start.
#   stop       stops every live run under work_dir (any play's) and
#              returns stopped, what the runner stopped.
from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Optional

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import fill_verify_row


def merged(refused: List[str], answers: List[Optional[str]]) -> List[str]:
    """refused with answers, in order, in the places that were not refused."""
    given = iter(answer or "" for answer in answers)
    return [why if why else next(given, "") for why in refused]


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec={
            "command": {"type": "str", "required": True, "choices": ["preflight", "stop"]},
            "python": {"type": "str", "required": True},
            "config": {"type": "dict"},
            "refused": {"type": "list", "elements": "str"},
            "work_dir": {"type": "str"},
        }, required_if=[("command", "preflight", ("config", "refused")), ("command", "stop", ("work_dir",))])
        runner = self._find_needle("files", "fill_verify_runner.py")
        tmpdir = self._make_tmp_path()
        try:
            remote = {}
            for local in (runner, fill_verify_row.__file__):
                remote[local] = self._connection._shell.join_path(tmpdir, os.path.basename(local))
                self._transfer_file(local, remote[local])
            self._fixup_perms2([tmpdir] + list(remote.values()))
            argv = [args["python"], "-B", remote[runner], args["command"]]
            module_args: Dict[str, Any] = {"argv": argv}
            if args["command"] == "preflight":
                module_args["stdin"] = json.dumps(args["config"])
            else:
                argv.append(args["work_dir"])
            answer = self._execute_module(module_name="ansible.legacy.command", module_args=module_args,
                                          task_vars=task_vars)
        finally:
            self._remove_tmp_path(tmpdir)
        if answer.get("skipped"):
            result.update({"skipped": True, "msg": answer.get("msg", ""), "changed": False,
                           "refused": args["refused"], "stopped": []})
            if args["config"]:
                result["targets"] = args["config"]["targets"]
            return result
        if answer.get("failed") or answer.get("rc") != 0:
            raise AnsibleActionFail("the runner's %s failed: %s" % (
                args["command"], (answer.get("stderr") or answer.get("msg") or "").strip()))
        try:
            said = json.loads(answer["stdout"])
        except (KeyError, ValueError) as error:
            raise AnsibleActionFail("unreadable answer from the runner: %s" % error)
        if args["command"] == "preflight":
            result.update({"refused": merged(args["refused"], said), "changed": False,
                           "targets": [target for target, why in zip(args["config"]["targets"], said) if not why]})
        else:
            result.update({"stopped": said, "changed": bool(said)})
        return result
