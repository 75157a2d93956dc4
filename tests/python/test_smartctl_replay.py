"""tests/helpers/smartctl_replay, the stand-in smartctl of the fleet test:
the before answer on a device's first call, the after answer on every later
one, counted right under concurrent calls; its --set copies; what the SMART
rules make of a replayed pair."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPLAY = os.path.join(HERE, "..", "helpers", "smartctl_replay")
SAMPLES = os.path.join(HERE, "smart_samples")
sys.path.insert(0, os.path.join(HERE, "..", "..", "ansible", "collections", "ansible_collections", "fill_verify", "fill_verify", "plugins", "module_utils"))
import fill_verify_smart as smart  # noqa: E402


def sample_bytes(name):
    with open(os.path.join(SAMPLES, name), "rb") as source:
        return source.read()


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="fill_verify_replay.")
        self.addCleanup(shutil.rmtree, self.folder)
        # the stand-in as the fleet test makes it: a link named smartctl
        # in the folder that holds the answers
        self.smartctl = os.path.join(self.folder, "smartctl")
        os.symlink(os.path.abspath(REPLAY), self.smartctl)

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as out:
            out.write(data)

    def set_values(self, data, *pairs):
        done = subprocess.run([REPLAY, "--set", *pairs], input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False)
        return done.returncode, done.stdout, done.stderr.decode()

    def call(self, *argv, environment=None):
        done = subprocess.run([self.smartctl, *argv], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=environment, check=False)
        return done.returncode, done.stdout, done.stderr.decode()

    def test_before_then_after(self):
        before = sample_bytes("smart-ata.json")
        status, after, _ = self.set_values(before, "197=8")
        self.assertEqual(status, 0)
        self.write("loop7.before.json", before)
        self.write("loop7.after.json", after)
        self.write("before.json", sample_bytes("smart-nvme.json"))
        self.write("after.json", sample_bytes("debian-7.3-loop.json"))
        calls = [("/dev/loop7", 0, before), ("/dev/loop7", 0, after), ("/dev/loop7", 0, after),
                 ("/dev/disk/by-id/x y", 0, sample_bytes("smart-nvme.json")),
                 ("/dev/disk/by-id/x y", 1, sample_bytes("debian-7.3-loop.json"))]
        for device, status, output in calls:
            with self.subTest(device):
                self.assertEqual(self.call("--json", "-x", device), (status, output, ""))
        with open(os.path.join(self.folder, "calls.log"), encoding="utf-8") as log:
            self.assertEqual([json.loads(line) for line in log],
                             [["--json", "-x", device] for device, _, _ in calls])
        with open(os.path.join(self.folder, "disk_by-id_x y.calls"), encoding="ascii") as count:
            self.assertEqual(count.read(), "2\n")
        # what the rules make of the pair
        verdict = smart.judge(smart.summarize(before), smart.summarize(after))
        self.assertEqual((verdict.result, verdict.reasons), ("fail", (
            "FAIL: ATA 197 Current_Pending_Sector rose from 0 to 8 during the run",)))

    def test_exit_status_from_the_answer(self):
        self.write("before.json", sample_bytes("smart-fail2.json"))
        status, output, _ = self.call("--json", "-x", "/dev/sdc")
        self.assertEqual((status, json.loads(output)["model_name"]),
                         (216, "Hitachi HDS721050DLE630"))

    def test_concurrent_calls_counted(self):
        self.write("before.json", b'{"when": "before"}\n')
        self.write("after.json", b'{"when": "after"}\n')
        processes = [subprocess.Popen([self.smartctl, "--json", "-x", "/dev/sd" + letter],
                                      stdout=subprocess.PIPE)
                     for _ in range(8) for letter in "ab"]
        answers = {"a": [], "b": []}
        for index, process in enumerate(processes):
            answers["ab"[index % 2]].append(json.loads(process.communicate()[0])["when"])
            self.assertEqual(process.returncode, 0)
        for letter in "ab":
            self.assertEqual(sorted(answers[letter]), ["after"] * 7 + ["before"], letter)

    def test_folder_from_the_environment(self):
        other = tempfile.mkdtemp(prefix="fill_verify_replay_other.")
        self.addCleanup(shutil.rmtree, other)
        with open(os.path.join(other, "before.json"), "wb") as out:
            out.write(b'{"from": "other"}')
        environment = dict(os.environ, SMARTCTL_REPLAY_DIR=other)
        self.assertEqual(self.call("-x", "/dev/sda", environment=environment),
                         (0, b'{"from": "other"}', ""))
        self.assertEqual(sorted(os.listdir(other)), ["before.json", "calls.log", "sda.calls"])

    def test_refusals(self):
        cases = (
            (["--json", "-x", "/dev/sda"], 2, "smartctl_replay: no before answer for /dev/sda in "
             + self.folder + "\n"),
            (["--json", "-x"], 2, "smartctl_replay: no device named\n"),
        )
        for argv, status, error in cases:
            with self.subTest(argv):
                self.assertEqual(self.call(*argv), (status, b"", error))
        self.assertEqual(self.call("--version")[:2],
                         (0, b"smartctl 7.3 (smartctl_replay, a stand-in that replays "
                             b"recorded answers)\n"))

    def test_set(self):
        nvme = sample_bytes("smart-nvme-failed.json")
        status, output, _ = self.set_values(
            nvme, "nvme_smart_health_information_log.media_errors=8", "smart_status.passed=false")
        document = json.loads(output)
        self.assertEqual((status, document["nvme_smart_health_information_log"]["media_errors"],
                          document["smart_status"]["passed"]), (0, 8, False))
        expected = json.loads(nvme)
        expected["nvme_smart_health_information_log"]["media_errors"] = 8
        expected["smart_status"]["passed"] = False
        self.assertEqual(document, expected)  # nothing else changed
        cases = (
            (nvme, ["197=8"], "smartctl_replay: no ATA attribute 197\n"),
            (nvme, ["smart_status.pased=false"], "smartctl_replay: no smart_status.pased in "
             "the JSON\n"),
            (nvme, ["media_errors"], "smartctl_replay: not KEY=VALUE with VALUE as JSON: "
             "'media_errors'\n"),
            (nvme, ["smart_status.passed=nope"], "smartctl_replay: not KEY=VALUE with VALUE as "
             "JSON: 'smart_status.passed=nope'\n"),
            (b"[1]", ["5=1"], "smartctl_replay: standard input is not a JSON object\n"),
        )
        for data, pairs, error in cases:
            with self.subTest(pairs):
                self.assertEqual(self.set_values(data, *pairs), (2, b"", error))


if __name__ == "__main__":
    unittest.main()
