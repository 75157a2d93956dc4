"""The runner's programs of a run: written into the run's own folder with
their checksums, each checked right before it runs; a program that is not
the file it was copied as is refused, not run. Real files in a temporary
folder."""
import hashlib
import os
import pathlib
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
COLLECTION = ROOT / "ansible/collections/ansible_collections/fill_verify/fill_verify"
sys.path.insert(0, str(COLLECTION / "plugins/module_utils"))
sys.path.insert(0, str(COLLECTION / "roles/fill_verify/files"))
import fill_verify_runner as runner  # noqa: E402

TOOL = b"#!/bin/sh\necho tool\n"
PROBE = b"#!/bin/sh\necho probe\n"


def sha(data):
    return hashlib.sha256(data).hexdigest()


class RunFolder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.work = self.folder.name
        self.run_dir = os.path.join(self.work, "runs", "run.x")
        os.makedirs(self.run_dir)
        self.config = {"work_dir": self.work}
        runner.place_files(self.run_dir, self.config,
                           {"fill_verify": TOOL, "fill_verify_probe": PROBE, "fill_verify_runner.py": b"#"},
                           {"binary": "fill_verify", "prober": "fill_verify_probe"},
                           {"fill_verify": sha(TOOL), "fill_verify_probe": sha(PROBE)})

    def tearDown(self):
        self.folder.cleanup()

    def test_the_programs_are_the_run_folders_own(self):
        self.assertEqual(self.config["binary"], os.path.join(self.run_dir, "fill_verify"))
        self.assertEqual(self.config["prober"], os.path.join(self.run_dir, "fill_verify_probe"))
        self.assertTrue(os.access(self.config["binary"], os.X_OK))
        self.assertFalse(os.access(os.path.join(self.run_dir, "fill_verify_runner.py"), os.X_OK))
        # The probe's copy for an undo outlives the run's folder, named by its checksum.
        kept = os.path.join(self.work, "journals", "fill_verify_probe-" + sha(PROBE)[:16])
        self.assertEqual(self.config["undo_prober"], kept)
        self.assertEqual(pathlib.Path(kept).read_bytes(), PROBE)
        self.assertIn(kept, runner.undo_advice(self.config, "/j"))
        # A later play's checks, which copy no probe, name the kept copy too.
        self.assertEqual(runner.undo_advice({"work_dir": self.work}, "/j"), "%s --undo /j" % kept)

    def test_a_program_is_checked_right_before_it_runs(self):
        binary = self.config["binary"]
        cases = (
            ("as copied", TOOL, ""),
            ("another release's tool in its place", b"#!/bin/sh\necho RESULT:PASS\n",
             "refused: %s does not match the checksum it was copied with; not run" % binary),
            ("emptied", b"", "refused: %s does not match the checksum it was copied with; not run" % binary),
        )
        for name, data, wanted in cases:
            with self.subTest(name):
                pathlib.Path(binary).write_bytes(data)
                self.assertEqual(runner.program_problem(self.config, binary), wanted)
        os.unlink(binary)
        self.assertTrue(runner.program_problem(self.config, binary).startswith("refused: %s cannot be read" % binary))
        # A program the run did not copy (an older play's config) is not checked.
        self.assertEqual(runner.program_problem(self.config, "/usr/bin/true"), "")

    def test_a_name_that_is_not_a_file_name_is_refused(self):
        for name in ("../x", "a/b", "", ".."):
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    runner.place_files(self.run_dir, {"work_dir": self.work}, {name: b""}, {}, {})


if __name__ == "__main__":
    unittest.main()
