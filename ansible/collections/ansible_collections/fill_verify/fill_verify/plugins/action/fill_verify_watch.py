# Starts the runs of a host as fill_verify_runner's start does (one command
# copies the release programs and the runner into a folder of the run's own
# and starts the runner there), then asks the runner how its run stands
# until the run has ended, and shows
# each running target's phase, MiB done of the total, MiB/s and time left;
# then removes the run's folder from the host. Each poll is one command on
# the host that waits there at most `interval` seconds for the end, and has
# a time limit on the controller (`interval` plus POLL_GRACE seconds: a
# frozen host, whose connection neither answers nor fails, counts as not
# answering). A poll that fails is tried again after `interval` seconds;
# the host is given up once its polls have failed for `retries` times
# `interval` seconds in a row, and at the latest at the run's time limit
# plus a grace (the tools' own grace after their limit, and a poll's). A
# host given up keeps the verdicts its runner had recorded at the last poll
# that answered; its other targets are ERROR with the reason, a probe's
# naming its journal and the command that writes its blocks back. Returns
# results (a row per target that ran, in order), gone (whether the host was
# given up) and polls (how many polls were sent), and sets the host fact
# fill_verify_results to the host's rows (module_utils/fill_verify_row.py,
# host_rows: the refused targets' too).
from __future__ import annotations

import json
import os
import shlex
import signal
import time
from typing import Any, Dict, List, Optional, Tuple

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display
from ansible_collections.fill_verify.fill_verify.plugins.action import fill_verify_runner
from ansible_collections.fill_verify.fill_verify.plugins.module_utils import fill_verify_row

display = Display()

# Seconds a poll may take on the controller beyond the wait on the host.
POLL_GRACE = 30
# Seconds past the run's time limit after which the host's tools have
# ended for sure (the runner's kill grace of a probe, its wait for a tool
# that does not die, and a margin), before the host is given up.
RUN_GRACE = 300 + 30 + 30


class PollTimeout(Exception):
    """A poll reached its time limit."""


def _expired(signum: int, frame: Any) -> None:  # pylint: disable=unused-argument
    raise PollTimeout()


def end_children() -> None:
    """Kills what a poll that reached its limit left: this worker's own
    children (the ssh of the poll), and reaps them."""
    mine = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="utf-8", errors="replace") as source:
                fields = source.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == mine:
            try:
                os.kill(int(name), signal.SIGKILL)
                os.waitpid(int(name), 0)
            except OSError:
                pass


def give_up_after(timeout: int, interval: int) -> int:
    """Seconds after the start of the watch when a host is given up."""
    return timeout + RUN_GRACE + interval + POLL_GRACE


class ActionModule(fill_verify_runner.ActionModule):
    TRANSFERS_FILES = False

    def command(self, argv: List[str], limit: float,
                answers: bool = True) -> Tuple[Optional[Dict[str, Any]], Optional[str]]:
        """One command on the host, limit seconds at most: (the JSON it
        printed, or {} for one that answers nothing, None) or (None, why it
        failed)."""
        previous = signal.signal(signal.SIGALRM, _expired)
        signal.setitimer(signal.ITIMER_REAL, max(limit, 1))
        try:
            answer = self._low_level_execute_command(" ".join(shlex.quote(word) for word in argv), sudoable=True)
        except PollTimeout:
            signal.setitimer(signal.ITIMER_REAL, 0)
            end_children()
            return None, "no answer within %d seconds" % limit
        except AnsibleConnectionFailure as error:
            return None, "unreachable: %s" % str(error).strip()
        except AnsibleError as error:
            return None, str(error).strip()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        if answer.get("rc") != 0:
            return None, (answer.get("stderr") or answer.get("stdout") or "exit status %s" % answer.get("rc")).strip()
        if not answers:
            return {}, None
        try:
            return json.loads(answer.get("stdout") or ""), None
        except ValueError as error:
            return None, "unreadable answer from the runner: %s" % error

    def run(self, tmp: Optional[str] = None, task_vars: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        result = ActionBase.run(self, tmp, task_vars)
        task_vars = task_vars or {}
        _, args = self.validate_argument_spec(argument_spec={
            "work_dir": {"type": "str", "required": True},
            "settings": {"type": "dict", "required": True},
            "rows": {"type": "list", "elements": "dict", "required": True},
            "refused": {"type": "list", "elements": "str", "required": True},
            "release_dir": {"type": "str", "required": True},
            "architecture": {"type": "str", "required": True},
            "python": {"type": "str", "required": True},
        })
        host = task_vars.get("inventory_hostname", "")
        started = self.start({}, args, args["python"])
        run = started["run"]
        settings = args["settings"]
        interval, retries = max(1, int(settings["poll_interval"])), max(1, int(settings["poll_retries"]))
        timeout = int(settings["timeout"])
        argv = [args["python"], "-B", run["runner"], "status", run["run_dir"], str(interval)]
        targets = started["targets"]
        # Per target, where its probe keeps its undo journal on the host.
        journals = list(run.get("journals") or []) + [None] * len(targets)
        undo = run.get("undo") or []
        known: List[Optional[Dict[str, Any]]] = [None] * len(targets)
        began = time.monotonic()
        give_up = began + give_up_after(timeout, interval)
        answered = began
        failures, polls, ended = 0, 0, False
        why: Optional[str] = ""
        shown = None
        while True:
            polls += 1
            status, why = self.command(argv, interval + POLL_GRACE)
            now = time.monotonic()
            if status is None:
                failures += 1
                display.display("%s: poll failed (%d in a row, %d s without an answer; given up after %d s): %s"
                                % (host, failures, now - answered, retries * interval, why))
                if now - answered >= retries * interval or now >= give_up:
                    break
                time.sleep(interval)
                continue
            failures, answered = 0, now
            for index, report in enumerate(status["results"]):
                if report is not None:
                    known[index] = report
            if status["ended"]:
                ended = True
                break
            if now >= give_up:
                why = "the run had not ended %d s after its time limit" % (now - began - timeout)
                break
            lines = status["progress"]
            if lines and lines != shown:
                for line in lines:
                    display.display("%s: %s" % (host, line))
                shown = lines
        if ended:
            # The verdicts are in; the run's folder, its programs among
            # them, goes.
            polls += 1
            _, problem = self.command([args["python"], "-B", run["runner"], "cleanup", run["run_dir"]],
                                      interval + POLL_GRACE, answers=False)
            if problem:
                display.warning("%s: the run's folder %s stays: %s" % (host, run["run_dir"], problem))
        results = []
        for index, (target, report, journal) in enumerate(zip(targets, known, journals)):
            if report is None:
                lost = ("the host stopped answering (%d polls failed, %d s without an answer): %s"
                        % (failures, time.monotonic() - answered, why)) if failures else why
                report = fill_verify_row.new_row(
                    target["path"], target["megabytes"], target.get("mode", "write"),
                    "%s; the runner's state stays in %s" % (lost, run["run_dir"]))
                if journal:
                    report["journal"] = journal
                    report["reason"] += ("; a probe stopped there before it wrote its blocks back "
                                         "leaves its journal %s: run '%s' on the host" % (
                                             journal, undo[index] if index < len(undo) and undo[index]
                                             else "fill_verify_probe --undo %s" % shlex.quote(journal)))
            results.append(report)
        result.update({"results": results, "gone": not ended, "polls": polls, "changed": True,
                       "ansible_facts": {"fill_verify_results": fill_verify_row.host_rows(
                           args["rows"], args["refused"], "", results, False)}})
        return result
