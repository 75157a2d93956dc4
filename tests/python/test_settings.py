"""The role's settings read into their types (module_utils/fill_verify_settings.py):
text from -e and INI inventories, and values of the wrong type."""
import pathlib
import sys
import unittest

COLLECTION = (pathlib.Path(__file__).resolve().parents[2]
              / "ansible/collections/ansible_collections/fill_verify/fill_verify")
sys.path.insert(0, str(COLLECTION / "plugins/module_utils"))
import fill_verify_settings as settings  # noqa: E402


class TypedSettings(unittest.TestCase):
    def test_booleans(self):
        for value, wanted in ((True, True), (False, False), ("false", False), ("no", False),
                              ("No", False), (" yes ", True), ("on", True), ("off", False),
                              ("1", True), ("0", False), (1, True), (0, False), ("t", True),
                              ("n", False)):
            with self.subTest(value=value):
                self.assertEqual(settings.to_bool("fill_verify_keep_files", value), (wanted, None))
        for value in (None, "", "maybe", 2, -1, 1.0, "ja", ["true"], {"a": 1}):
            with self.subTest(value=value):
                self.assertEqual(settings.to_bool("fill_verify_keep_files", value),
                                 (None, "fill_verify_keep_files must be true or false, not %r" % (value,)))

    def test_counts(self):
        for value, least, wanted in ((3600, 1, 3600), ("3600", 1, 3600), (" 3600 ", 1, 3600),
                                     ("0", 0, 0), (0, 0, 0), ("\t7\n", 1, 7), (2147483648, 0, 2147483648)):
            with self.subTest(value=value):
                self.assertEqual(settings.to_count("fill_verify_timeout", value, least), (wanted, None))
        for value, least in (("3.5", 1), (3.5, 1), (True, 1), (False, 0), (None, 1), ("", 1),
                             ("ten", 1), ("-1", 0), (-1, 0), (0, 1), ("0", 1), ("\u0661\u0662", 0),
                             ("1e3", 1), ("0x10", 1), (["1"], 1)):
            with self.subTest(value=value):
                self.assertEqual(settings.to_count("fill_verify_timeout", value, least),
                                 (None, "fill_verify_timeout must be a whole number of at least %d, not %r"
                                  % (least, value)))

    def test_a_host(self):
        """read() over a host's variables: typed values, refusals per target,
        problems as the host's error, unknown variables named."""
        base = {"fill_verify_timeout": " 3600 ", "fill_verify_poll_interval": "1",
                "fill_verify_poll_retries": 10, "fill_verify_keep_files": "no",
                "fill_verify_mode": "write"}
        cases = (
            ("typed", {"fill_verify_targets": [{"path": "/a", "megabytes": "2"}]},
             {"timeout": 3600, "poll_interval": 1, "keep_files": False, "mode": "write"}, "",
             [{"path": "/a", "megabytes": 2, "mode": "write"}], [""], []),
            ("a count as True", {"fill_verify_timeout": True, "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"timeout": None}, "fill_verify_timeout must be a whole number of at least 1, not True",
             [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], []),
            ("a bad mode", {"fill_verify_mode": "read", "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"mode": "read"}, "fill_verify_mode must be one of write, check, probe, not 'read'",
             [{"path": "/a", "megabytes": 1, "mode": "read"}],
             ["refused: /a: mode must be one of write, check, probe, not 'read'"], []),
            ("targets of every shape", {"fill_verify_targets": [
                {"path": "/a", "megabytes": 1, "mode": "check"}, {"path": "fv.bin", "megabytes": 1},
                {"path": "/b", "megabytes": "3.5"}, {"path": "", "megabytes": 1},
                {"path": "/a", "megabytes": 0}]},
             {}, "",
             [{"path": "/a", "megabytes": 1, "mode": "check"}, {"path": "fv.bin", "megabytes": 1, "mode": "write"},
              {"path": "/b", "megabytes": "3.5", "mode": "write"}, {"path": "", "megabytes": 1, "mode": "write"},
              {"path": "/a", "megabytes": 0, "mode": "write"}],
             ["refused: /a is listed 2 times for this host",
              "refused: fv.bin is a relative path; it would name a file in the remote user's home: give the full path",
              "refused: /b: megabytes must be a whole number of at least 0, not '3.5' (0 fills the file system)",
              "refused: target 4 has an empty path or one that is not text",
              "refused: /a is listed 2 times for this host"], []),
            ("a misspelled variable", {"fill_verify_target": [{"path": "/a", "megabytes": 1}]},
             {}, "no fill_verify_targets for this host: nothing to test (set here: fill_verify_target)",
             [{"path": "", "megabytes": None, "mode": "write"}], [""],
             ["unknown variables for the fill_verify role on h (misspelled?): fill_verify_target"]),
            ("targets not mappings", {"fill_verify_targets": [{"path": "/a"}, "text"]},
             {}, "fill_verify_targets is not a list of {path, megabytes} mappings: target 1 is {'path': '/a'}",
             [{"path": "", "megabytes": None, "mode": "write"}], [""], []),
            ("SMART settings as text", {"fill_verify_install_smartmontools": "yes",
                                        "fill_verify_fail_on_warn": "0",
                                        "fill_verify_smartctl": "/opt/sm/smartctl",
                                        "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"install_smartmontools": True, "fail_on_warn": False, "smartctl": "/opt/sm/smartctl"}, "",
             [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], []),
            ("SMART by default, and none asked", {"fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"install_smartmontools": False, "fail_on_warn": False, "smartctl": "smartctl"}, "",
             [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], []),
            ("no SMART asked", {"fill_verify_smartctl": "", "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"smartctl": ""}, "", [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], []),
            ("bad SMART settings", {"fill_verify_smartctl": "bin/smartctl", "fill_verify_fail_on_warn": "often",
                                    "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"fail_on_warn": None},
             "fill_verify_fail_on_warn must be true or false, not 'often'; "
             "fill_verify_smartctl must be a program's name or full path, not 'bin/smartctl'",
             [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], []),
            ("smartctl not text", {"fill_verify_smartctl": ["smartctl"],
                                   "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"smartctl": ""}, "fill_verify_smartctl must be a program's name or full path, not ['smartctl']",
             [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], []),
            ("targets not a list", {"fill_verify_targets": "/a"},
             {}, "fill_verify_targets is not a list of {path, megabytes} mappings: '/a'",
             [{"path": "", "megabytes": None, "mode": "write"}], [""], []),
        ) + tuple(
            ("work folder %r" % (work_dir,), {"fill_verify_work_dir": work_dir,
                                              "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"work_dir": work_dir}, "fill_verify_work_dir must be a full path, not %r: ~ and relative "
                                     "paths are taken literally" % (work_dir,),
             [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], [])
            for work_dir in ("~", "~/fill_verify", "fill_verify", "./w", "", None, 7, ["/w"])
        ) + (
            ("a full work folder path", {"fill_verify_work_dir": "/srv/fv ~$HOME",
                                         "fill_verify_targets": [{"path": "/a", "megabytes": 1}]},
             {"work_dir": "/srv/fv ~$HOME"}, "", [{"path": "/a", "megabytes": 1, "mode": "write"}], [""], []),
        )
        for name, given, typed, host_error, rows, refused, warnings in cases:
            with self.subTest(name):
                host = dict(base, **given)
                found = settings.read(lambda key, default, host=host: host.get(key, default), list(host), "h")
                for key, value in typed.items():
                    self.assertEqual(found["settings"][key], value, key)
                self.assertEqual((found["host_error"], found["rows"], found["refused"], found["warnings"]),
                                 (host_error, rows, refused, warnings))


if __name__ == "__main__":
    unittest.main()
