"""The fleet runner on a host (roles/fill_verify/files/fill_verify_runner.py)
against real file systems: tmpfs mounts, a bind mount, a loop device, an
fstab of the test's own, and the built tool (FILL_VERIFY) run through the
runner's start and status as the play runs them. Needs root (mounts, loop
devices); skips with its reason without."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

COLLECTION = (pathlib.Path(__file__).resolve().parents[2]
              / "ansible/collections/ansible_collections/fill_verify/fill_verify")
FILES = COLLECTION / "roles/fill_verify/files"
sys.path.insert(0, str(COLLECTION / "plugins/module_utils"))
sys.path.insert(0, str(FILES))
import fill_verify_runner as runner  # noqa: E402

MIB = 1048576
ROOT = os.geteuid() == 0


def config(work_dir, targets, **settings):
    """A runner's CONFIG, as the play writes it."""
    given = {"binary": os.environ.get("FILL_VERIFY", ""), "checker": "", "prober": "", "work_dir": work_dir,
             "timeout": 120, "allow_block_devices": False, "allow_system_fill": False, "keep_files": False,
             "targets": [{"path": path, "megabytes": megabytes, "mode": mode} for path, megabytes, mode in targets]}
    given.update(settings)
    return given


@unittest.skipUnless(ROOT, "needs root: tmpfs and bind mounts, loop devices")
class Runner(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="fv_runner.")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.top, name)
        os.makedirs(path, exist_ok=True)
        return path

    def mount(self, name, *args):
        """A folder of the test with a mount on it, unmounted at the end."""
        path = self.folder(name)
        subprocess.run(["mount"] + list(args) + [path], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", path], check=False)
        return path

    def tmpfs(self, name, size):
        return self.mount(name, "-t", "tmpfs", "-o", "size=%s" % size, "fv_%s" % name)

    def test_a_size_that_would_fill_a_system_file_system(self):
        """Bounded and fill mode on the work folder's file system (a 32 MiB
        tmpfs) and on the root file system: (path, megabytes) -> refused or not."""
        small = self.tmpfs("small", "32m")
        other = self.tmpfs("other", "2g")
        work = os.path.join(small, "work")
        on_root = tempfile.mkdtemp(prefix="fv_runner_root.", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, on_root, ignore_errors=True)
        guard = "set fill_verify_allow_system_fill to true to allow it"
        cases = (
            (small + "/fv.bin", 100, "refused: 100 MiB on %s/fv.bin would leave the file system of %s "
                                     "with 0 MiB free, less than 5 %% of it or 1024 MiB; %s" % (small, work, guard)),
            (small + "/fv.bin", 1, "refused: 1 MiB on %s/fv.bin would leave the file system of %s with 31 MiB "
                                   "free, less than 5 %% of it or 1024 MiB; %s" % (small, work, guard)),
            (small + "/fv.bin", 0, "refused: fill mode on %s/fv.bin would fill the file system of %s; %s"
                                   % (small, work, guard)),
            (on_root + "/fv.bin", 999999, "refused: 999999 MiB on %s/fv.bin would leave the file system of / "
                                          "with 0 MiB free" % on_root),
            (other + "/fv.bin", 100, None),
            (other + "/fv.bin", 0, None),
        )
        for path, megabytes, wanted in cases:
            with self.subTest(path=path, megabytes=megabytes):
                answers = runner.refusals(config(work, [(path, megabytes, "write")]))
                if wanted is not None and "MiB on" in wanted and wanted.startswith("refused: 999999"):
                    self.assertTrue((answers[0] or "").startswith(wanted), answers[0])
                else:
                    self.assertEqual(answers, [wanted])
                allowed = runner.refusals(config(work, [(path, megabytes, "write")], allow_system_fill=True))
                self.assertEqual(allowed, [None])

    def test_one_target_named_twice(self):
        """A file and a symlink to it, a folder and a bind mount of it, a
        file that does not exist yet through a symlinked folder: listed twice."""
        data = self.tmpfs("data", "8m")
        with open(os.path.join(data, "a.bin"), "wb"):
            pass
        os.symlink(os.path.join(data, "a.bin"), os.path.join(self.top, "link.bin"))
        os.symlink(data, os.path.join(self.top, "folder"))
        bound = self.mount("bound", "--bind", data)
        work = self.folder("work")
        cases = (
            ([data + "/a.bin", self.top + "/link.bin"], [0, 1]),
            ([data + "/a.bin", bound + "/a.bin"], [0, 1]),
            ([data + "/new.bin", self.top + "/folder/new.bin", bound + "/new.bin"], [0, 1, 2]),
            ([data + "/a.bin", data + "/b.bin", data + "/../data/c.bin", bound + "/c.bin"], [2, 3]),
        )
        for paths, twice in cases:
            with self.subTest(paths=paths):
                answers = runner.refusals(config(work, [(path, 1, "write") for path in paths]))
                for index, path in enumerate(paths):
                    if index in twice:
                        others = ", ".join(paths[other] for other in twice if other != index)
                        self.assertEqual(answers[index], "refused: %s is listed twice for this host: it is "
                                                         "the same target as %s" % (path, others))
                    else:
                        self.assertIsNone(answers[index])

    def test_a_mount_point_of_fstab_that_is_not_mounted(self):
        """A folder that an fstab lists but that holds no mount is the file
        system below it: refused; mounted, or not listed, it may run."""
        empty = self.folder("drive one")
        mounted = self.tmpfs("mounted", "8m")
        fstab = os.path.join(self.top, "fstab")
        with open(fstab, "w", encoding="utf-8") as out:
            out.write("# %s/nothing /x ext4 defaults 0 0\n" % self.top)
            out.write("/dev/sdz1 %s ext4 defaults,nofail 0 2\n" % empty.replace(" ", "\\040"))
            out.write("fv_mounted %s tmpfs defaults 0 0\nUUID=1 none swap sw 0 0\n" % mounted)
        work = self.folder("work")
        os.makedirs(os.path.join(empty, "sub"))
        cases = ((empty + "/fv.bin", "write", empty), (empty + "/sub/fv.bin", "check", empty),
                 (mounted + "/fv.bin", "write", None), (self.folder("plain") + "/fv.bin", "write", None))
        for path, mode, folder in cases:
            with self.subTest(path=path, mode=mode):
                answers = runner.refusals(config(work, [(path, 1, mode)], fstab=fstab))
                self.assertEqual(answers, [None if folder is None else (
                    "refused: %s is in %s, a mount point of %s that is not mounted: the run would test the file "
                    "system below it; mount it first" % (path, folder, fstab))])

    def test_a_work_folder_that_is_not_a_full_path(self):
        for work_dir in ("~", "~/w", "w", ""):
            with self.subTest(work_dir=work_dir):
                self.assertEqual(runner.refusals(config(work_dir, [("/t/a.bin", 1, "write"), ("/t/b", 1, "check")])),
                                 ["refused: fill_verify_work_dir must be a full path, not %r" % work_dir] * 2)
        self.assertFalse(os.path.exists("~"))

    def test_a_block_device_in_fill_mode(self):
        """The expected total and the progress of a fill of a block device
        are the device's size, not the free space of the folder of its node."""
        image = os.path.join(self.tmpfs("images", "16m"), "drive.img")
        with open(image, "wb") as out:
            out.truncate(8 * MIB)
        device = subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                                text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], check=False)
        self.assertEqual(runner.expected_total(device, 0), 8 * MIB)
        self.assertEqual(runner.expected_total(device, 2), 2 * MIB)
        self.assertEqual(runner.place(device), (device, ""))
        tool = subprocess.Popen(["sleep", "60"])
        self.addCleanup(tool.wait)
        self.addCleanup(tool.kill)
        entry = {"path": device, "megabytes": 0, "mode": "write", "phase": "writing", "pid": tool.pid,
                 "tool_pid": tool.pid, "start": 0, "phase_started": 0,
                 "total": runner.expected_total(device, 0)}
        runner.sample(entry, 1.0)
        self.assertTrue(entry["progress"].startswith("%s: writing 0 of 8 MiB, " % device), entry["progress"])

    def test_state_on_a_full_file_system(self):
        """The state is written into blocks written ahead: once a file has
        filled its file system, a new state is still written whole."""
        work = self.tmpfs("state", "4m")
        path = os.path.join(work, "state.json")
        self.assertTrue(runner.write_json(path, {"ended": False, "entries": [{"report": {"result": "ERROR"}}]}))
        with open(os.path.join(work, "filler"), "wb") as out:
            try:
                while True:
                    out.write(bytes(MIB))
                    out.flush()
            except OSError:
                pass
        room = os.statvfs(work)
        self.assertLess(room.f_bavail * room.f_frsize, 8192)
        for round_number in range(3):
            state = {"ended": True, "entries": [{"report": {"result": "PASS", "round": round_number}}]}
            self.assertTrue(runner.write_json(path, state))
            with open(path, encoding="utf-8") as source:
                self.assertEqual(json.load(source), state)
        # A state larger than the blocks written ahead needs room it has not:
        # the one written before stays whole.
        self.assertFalse(runner.write_json(path, {"ended": True, "big": "x" * (2 * runner.STATE_BYTES)}))
        with open(path, encoding="utf-8") as source:
            self.assertEqual(json.load(source), state)

    def test_a_state_costs_its_own_bytes(self):
        """The runner writes its state every second of a run that may last a
        day: once its blocks are written ahead, a state costs the work
        folder's disk about its own length, not the STATE_BYTES written ahead
        (counted as the bytes this process passed to write calls), and every
        state reads back whole, longer or shorter than the one before."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        path = os.path.join(work, "state.json")

        def written():
            with open("/proc/self/io", encoding="ascii") as source:
                return int(dict(line.split(": ") for line in source.read().splitlines())["wchar"])

        states = [{"entries": [{"progress": "x" * length}]} for length in (3000, 10, 5000, 200, 4000, 10, 10)]
        self.assertTrue(runner.write_json(path, states[0]))
        before = written()
        for state in states[1:] * 5:
            self.assertTrue(runner.write_json(path, state))
            with open(path, encoding="utf-8") as source:
                self.assertEqual(json.load(source), state)
        self.assertLess(written() - before, 30 * 2 * 5100)

    def run_runner(self, given, folder):
        """Starts the runner in folder (beside its modules, as on a host) as
        the play does, and returns its rows once the run ended."""
        script = os.path.join(folder, "fill_verify_runner.py")
        started = subprocess.run([sys.executable, "-B", script, "start"], input=json.dumps(given), text=True,
                                 capture_output=True, check=True, timeout=60)
        run = json.loads(started.stdout)
        status = {"ended": False}
        while not status["ended"]:
            status = json.loads(subprocess.run([sys.executable, "-B", script, "status", run["run_dir"], "5"],
                                               text=True, capture_output=True, check=True).stdout)
        return status["results"]

    @unittest.skipUnless(os.environ.get("FILL_VERIFY"), "needs the built tool in FILL_VERIFY")
    def test_runs(self):
        """The tool run by the runner: a missing folder is ERROR with the
        tool's reason; a fill of the work folder's own file system (allowed)
        keeps its PASS although that file system is full at the end."""
        work_fs = self.tmpfs("work", "24m")
        work = os.path.join(work_fs, "w")
        places = self.tmpfs("files", "8m")
        copy = self.folder("module")
        for source in (FILES / "fill_verify_runner.py", FILES / "fill_verify_sampling.py",
                       COLLECTION / "plugins/module_utils/fill_verify_row.py"):
            shutil.copy(source, copy)
        results = self.run_runner(config(work, [(places + "/missing/fv.bin", 1, "write"),
                                                (places + "/fv.bin", 1, "write"),
                                                (work_fs + "/fill.bin", 0, "write")],
                                         allow_system_fill=True, keep_files=True), copy)
        got = [(row["result"], row["exit_status"], row["reason"], row["device"], row["file_system"])
               for row in results]
        self.assertEqual(got, [
            ("ERROR", 255, "fill_verify: cannot create '%s/missing/fv.bin' (No such file or directory): its "
                           "folder does not exist; create it or correct the path" % places, "fv_files", "tmpfs"),
            ("PASS", 0, "", "fv_files", "tmpfs"),
            ("PASS", 0, "", "fv_work", "tmpfs")])
        self.assertTrue(results[2]["output"].endswith("File system full\nRESULT:PASS\n"), results[2]["output"])
        room = os.statvfs(work_fs)
        self.assertLess(room.f_bavail * room.f_frsize, MIB, "the fill left its file system with room")


    @unittest.skipUnless(os.environ.get("FILL_VERIFY"), "needs the built tool in FILL_VERIFY")
    def test_a_check_after_a_fill(self):
        """A check of a fill-mode file the runner removed after its PASS
        says why it is gone and how to keep it."""
        work = self.folder("work")
        data = self.tmpfs("data", "8m")
        copy = self.folder("module")
        for source in (FILES / "fill_verify_runner.py", FILES / "fill_verify_sampling.py",
                       COLLECTION / "plugins/module_utils/fill_verify_row.py"):
            shutil.copy(source, copy)
        path = data + "/fv.bin"
        self.assertEqual(runner.refusals(config(work, [(path, 0, "check")])), [None])
        results = self.run_runner(config(work, [(path, 0, "write")]), copy)
        self.assertEqual([row["result"] for row in results], ["PASS"])
        self.assertFalse(os.path.exists(path))
        self.assertEqual(runner.refusals(config(work, [(path, 0, "check")])), [
            "refused: %s was removed after its PASS in fill mode: set fill_verify_keep_files to true to keep "
            "a fill-mode file for a check" % path])


if __name__ == "__main__":
    unittest.main()
