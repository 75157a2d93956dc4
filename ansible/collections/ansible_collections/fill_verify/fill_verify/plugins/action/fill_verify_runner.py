# Runs a command of the role's runner (files/fill_verify_runner.py) on the
# host in one round trip: one command, `PYTHON -c BOOT`, whose standard
# input carries the runner, the row module and the sampler (and for start
# the release programs) with what to do; BOOT loads them from there. Nothing
# is written on the host but by start.
#   check      reads the role's variables for the host into their types
#              first (module_utils/fill_verify_settings.py; returns
#              settings, rows, refused, host_error and warnings as the
#              action fill_verify_settings does), then, unless
#              fill_verify_stop is set, does what preflight does. Sets
#              the host fact fill_verify_results to the host's rows as
#              they stand (PLANNED for the targets that may run, STOPPED
#              under fill_verify_stop, ERROR for the others).
#   preflight  the host's architecture (an unreachable host is the host's
#              error "unreachable host: ..."), the release programs its
#              targets need checked against SHA256SUMS on the controller
#              (the first that is missing or does not match is the host's
#              error), and why each target may not run (the runner's own
#              checks; they write nothing, in check mode too). Returns
#              host_error, refused (per target, the settings' refusal or
#              the runner's, or ""), python and architecture.
#   start      checks the release programs again, then sends them with
#              the runner; the runner makes the run's folder under
#              WORK_DIR/runs/, writes them there (each program checked by
#              its checksum right before it runs), makes its checks again
#              and starts the targets that may run. Returns run (run_dir,
#              runner, journals) and targets (those not refused before,
#              the runner's rows of the run are theirs, in order).
#   stop       stops every live run under the work folder (any play's);
#              returns stopped, what the runner stopped (in check mode
#              what it would stop).
from __future__ import annotations

import base64
import hashlib
import json
import os
import shlex
from typing import Any, Dict, List, Optional

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.action import ActionBase
from ansible_collections.fill_verify.fill_verify.plugins.action import fill_verify_release
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import (fill_verify_row, fill_verify_settings,
                                                                              fill_verify_smart)

# Loads the modules that came on standard input in the order they import
# each other and hands the rest to the runner's boot().
BOOT = ("import base64,json,sys,types\n"
        "p=json.loads(sys.stdin.buffer.read())\n"
        "f={k:base64.b64decode(v) for k,v in p.pop('files').items()}\n"
        "for n in ('fill_verify_row','fill_verify_smart','fill_verify_sampling','fill_verify_runner'):\n"
        " if n+'.py' in f:\n"
        "  m=types.ModuleType(n);m.__file__=n+'.py';sys.modules[n]=m\n"
        "  exec(compile(f[n+'.py'],n+'.py','exec'),m.__dict__)\n"
        "sys.exit(sys.modules['fill_verify_runner'].boot(p,f))\n")
# The runner's own scripts: the sampler only where tools run.
SCRIPTS = {"preflight": ("fill_verify_row.py", "fill_verify_runner.py"),
           "stop": ("fill_verify_row.py", "fill_verify_runner.py"),
           "start": ("fill_verify_row.py", "fill_verify_smart.py", "fill_verify_sampling.py",
                     "fill_verify_runner.py")}
# The config key of each program the runner starts.
KEYS = {"fill_verify": "binary", "fill_verify_check": "checker", "fill_verify_probe": "prober"}


def merged(refused: List[str], answers: List[Optional[str]]) -> List[str]:
    """refused with answers, in order, in the places that were not refused."""
    given = iter(answer or "" for answer in answers)
    return [why if why else next(given, "") for why in refused]


def runner_config(settings: Dict[str, Any], work_dir: str, rows: List[Dict[str, Any]],
                  refused: List[str]) -> Dict[str, Any]:
    """The runner's CONFIG for the targets not refused yet."""
    return {"work_dir": work_dir, "timeout": settings["timeout"], "smartctl": settings.get("smartctl", ""),
            "allow_block_devices": settings["allow_block_devices"],
            "allow_system_fill": settings["allow_system_fill"], "keep_files": settings["keep_files"],
            "targets": [row for row, why in zip(rows, refused) if not why]}


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def host_python(self, task_vars: Dict[str, Any]) -> str:
        given = self._templar.template(task_vars.get("ansible_python_interpreter") or "")
        if given and not str(given).startswith("auto"):
            return str(given)
        found = (task_vars.get("ansible_facts") or {}).get("discovered_interpreter_python")
        return str(found or "python3")

    def call(self, python: str, payload: Dict[str, Any]) -> Dict[str, Any]:
        """One command on the host with payload on its standard input; the
        JSON it printed. Raises AnsibleConnectionFailure when the host does
        not answer, AnsibleError when the command fails."""
        files = {}
        for name in SCRIPTS[payload["command"]]:
            local = (fill_verify_row.__file__ if name == "fill_verify_row.py"
                     else fill_verify_smart.__file__ if name == "fill_verify_smart.py"
                     else self._find_needle("files", name))
            with open(local, "rb") as source:
                files[name] = source.read()
        files.update(payload.pop("programs_data", {}))
        payload["files"] = {name: base64.b64encode(data).decode("ascii") for name, data in files.items()}
        answer = self._low_level_execute_command(
            "%s -B -c %s" % (shlex.quote(python), shlex.quote(BOOT)), sudoable=True,
            in_data=json.dumps(payload).encode("utf-8"))
        if answer.get("rc") != 0:
            raise AnsibleError("the runner's %s failed (exit status %s): %s" % (
                payload["command"], answer.get("rc"),
                (answer.get("stderr") or answer.get("stdout") or "").strip()[-2000:]))
        try:
            said = json.loads(answer.get("stdout") or "")
        except ValueError as error:
            raise AnsibleError("unreadable answer from the runner's %s: %s" % (payload["command"], error))
        return said

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = super().run(tmp, task_vars)
        task_vars = task_vars or {}
        _, args = self.validate_argument_spec(argument_spec={
            "command": {"type": "str", "required": True, "choices": ["check", "preflight", "start", "stop"]},
            "work_dir": {"type": "str", "required": True},
            "settings": {"type": "dict"},
            "rows": {"type": "list", "elements": "dict"},
            "refused": {"type": "list", "elements": "str"},
            "host_error": {"type": "str", "default": ""},
            "release_dir": {"type": "str"},
            "architecture": {"type": "str"},
            "python": {"type": "str"},
        }, required_if=[("command", "check", ("release_dir",)),
                        ("command", "preflight", ("settings", "rows", "refused", "release_dir")),
                        ("command", "start", ("settings", "rows", "refused", "release_dir", "architecture",
                                              "python"))])
        python = args["python"] or self.host_python(task_vars)
        result["changed"] = False
        if args["command"] == "check":
            found = fill_verify_settings.read_task_vars(self._templar.template, task_vars)
            warnings = found.pop("warnings")
            if warnings:
                result["warnings"] = warnings
            result.update(found)
            result.update({"python": python, "architecture": ""})
            if not found["settings"]["stop"]:
                args.update({"settings": found["settings"], "rows": found["rows"], "refused": found["refused"],
                             "host_error": found["host_error"]})
                self.preflight(result, args, python)
            # The host's rows as they stand: the run's replace them.
            result["ansible_facts"] = {"fill_verify_results": fill_verify_row.host_rows(
                found["rows"], result["refused"], result["host_error"], None, found["settings"]["stop"])}
            return result
        if args["command"] == "stop":
            said = self.call(python, {"command": "stop", "work_dir": args["work_dir"],
                                      "dry_run": bool(self._task.check_mode)})
            result.update({"stopped": said, "changed": bool(said) and not self._task.check_mode})
            return result
        if args["command"] == "preflight":
            return self.preflight(result, args, python)
        return self.start(result, args, python)

    def preflight(self, result: Dict[str, Any], args: Dict[str, Any], python: str) -> Dict[str, Any]:
        refused = list(args["refused"])
        result.update({"host_error": args["host_error"], "refused": refused, "python": python,
                       "architecture": ""})
        if args["host_error"]:
            return result
        config = runner_config(args["settings"], args["work_dir"], args["rows"], refused)
        try:
            said = self.call(python, {"command": "preflight", "config": config})
        except AnsibleConnectionFailure as error:
            result["host_error"] = "unreachable host: %s" % str(error).strip()
            return result
        except AnsibleError as error:
            result["host_error"] = "the host's checks failed: %s" % str(error).strip()
            return result
        refused = merged(refused, said["refused"])
        result.update({"refused": refused, "architecture": said["architecture"], "python": said["python"]})
        for program, what in fill_verify_release.needed(args["rows"], refused):
            result["host_error"] = fill_verify_release.problem(
                os.path.realpath(args["release_dir"]), program, said["architecture"], what)
            if result["host_error"]:
                break
        return result

    def start(self, result: Dict[str, Any], args: Dict[str, Any], python: str) -> Dict[str, Any]:
        refused = list(args["refused"])
        release = os.path.realpath(args["release_dir"])
        programs, sums, data = {}, {}, {}
        for program, what in fill_verify_release.needed(args["rows"], refused):
            problem = fill_verify_release.problem(release, program, args["architecture"], what)
            if problem:
                raise AnsibleError(problem)
            with open(os.path.join(release, "%s-%s" % (program, args["architecture"])), "rb") as source:
                data[program] = source.read()
            sums[program] = hashlib.sha256(data[program]).hexdigest()
            programs[KEYS[program]] = program
        config = runner_config(args["settings"], args["work_dir"], args["rows"], refused)
        said = self.call(python, {"command": "start", "config": config, "programs": programs, "sums": sums,
                                  "programs_data": data})
        # The runner records a target it refuses now (another run took it
        # since the preflight) as its row, with the reason.
        result.update({"run": {"run_dir": said["run_dir"], "runner_pid": said["runner_pid"],
                               "runner": os.path.join(said["run_dir"], "fill_verify_runner.py"),
                               "journals": said["journals"], "undo": said["undo"]},
                       "targets": config["targets"], "changed": True})
        return result
