# Asks a host's runner how its run stands until the run has ended, and shows
# each running target's phase, MiB done of the total, MiB/s and time left.
# Each poll waits on the host at most `interval` seconds for the end; a poll
# that fails (the host does not answer, the command fails) is tried again
# after `interval` seconds, up to `retries` times in a row. Returns results:
# one report per target, in order; a host that stays gone keeps the verdicts
# its runner had recorded at the last poll that answered, and the other
# targets are ERROR with the reason.
from __future__ import annotations

import json
import time
from typing import Any, Dict, List, Optional, Tuple

from ansible.errors import AnsibleConnectionFailure
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import fill_verify_row

display = Display()


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def poll(self, task_vars: Dict[str, Any], argv: List[str]) -> Tuple[Optional[Dict[str, Any]], Optional[str]]:
        """One status call: (status dictionary, None) or (None, why it failed)."""
        try:
            answer = self._execute_module(module_name="ansible.legacy.command",
                                          module_args={"argv": argv}, task_vars=task_vars)
        except AnsibleConnectionFailure as error:
            return None, "unreachable: %s" % str(error).strip()
        if answer.get("unreachable"):
            return None, "unreachable: %s" % answer.get("msg", "").strip()
        if answer.get("failed") or answer.get("rc") != 0:
            return None, (answer.get("stderr") or answer.get("msg") or "the poll failed").strip()
        try:
            return json.loads(answer["stdout"]), None
        except (KeyError, ValueError) as error:
            return None, "unreadable answer from the runner: %s" % error

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        task_vars = task_vars or {}
        _, args = self.validate_argument_spec(argument_spec={
            "python": {"type": "str", "required": True},
            "runner": {"type": "str", "required": True},
            "run_dir": {"type": "str", "required": True},
            "interval": {"type": "int", "required": True},
            "retries": {"type": "int", "required": True},
            "targets": {"type": "list", "elements": "dict", "required": True},
            "journals": {"type": "list", "elements": "raw", "default": []},
        })
        host = task_vars.get("inventory_hostname", "")
        argv = [args["python"], args["runner"], "status", args["run_dir"], str(int(args["interval"]))]
        interval, retries = int(args["interval"]), int(args["retries"])
        targets = args["targets"]
        # Per target, where its probe keeps its undo journal on the host.
        journals = list(args["journals"] or []) + [None] * len(targets)
        known: List[Optional[Dict[str, Any]]] = [None] * len(targets)
        failures, why = 0, ""  # type: int, Optional[str]
        shown = None
        while True:
            status, why = self.poll(task_vars, argv)
            if status is None:
                failures += 1
                display.display("%s: poll %d of %d in a row failed: %s" % (host, failures, retries, why))
                if failures >= retries:
                    break
                time.sleep(interval)
                continue
            failures = 0
            for index, report in enumerate(status["results"]):
                if report is not None:
                    known[index] = report
            if status["ended"]:
                break
            lines = status["progress"]
            if lines and lines != shown:
                for line in lines:
                    display.display("%s: %s" % (host, line))
                shown = lines
        try:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        except Exception:  # pylint: disable=broad-except
            pass
        gone = failures >= retries
        results = []
        for target, report, journal in zip(targets, known, journals):
            if report is None:
                report = fill_verify_row.new_row(
                    target["path"], target["megabytes"], target.get("mode", "write"),
                    "the host stopped answering (%d polls in a row): %s; the runner's state stays in %s"
                    % (failures, why, args["run_dir"]))
                if journal:
                    report["reason"] += ("; a probe stopped there before it wrote its blocks back "
                                         "leaves its journal %s, which 'fill_verify_probe --undo' "
                                         "writes back" % journal)
            results.append(report)
        result.update({"results": results, "gone": gone, "changed": False})
        return result
