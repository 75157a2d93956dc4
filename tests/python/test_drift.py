"""Guards against drift between the parts of the fleet role that must agree:
the variables the settings know, the role's argument_specs and its defaults;
the messages of the tool the sampler looks for, and the tool's sources; the
project's version and the collection's."""
import pathlib
import re
import sys
import unittest

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
COLLECTION = ROOT / "ansible/collections/ansible_collections/fill_verify/fill_verify"
ROLE = COLLECTION / "roles/fill_verify"
sys.path.insert(0, str(COLLECTION / "plugins/module_utils"))
sys.path.insert(0, str(ROLE / "files"))
import fill_verify_sampling  # noqa: E402
import fill_verify_settings  # noqa: E402

# Where the programs' C++ sources are: every folder of the tree but the
# tests, the benchmarks and the builds.
NOT_SOURCES = ("tests", "bench", "build", "ansible", "doc", ".git")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def string_literals():
    """{file: [its C++ string literals, escapes undone]} of the programs' sources."""
    found = {}
    for path in sorted(ROOT.rglob("*")):
        parts = path.relative_to(ROOT).parts
        if parts[0] in NOT_SOURCES or path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8")
        found[path] = [literal.encode().decode("unicode_escape") for literal in LITERAL.findall(text)]
    return found


class Drift(unittest.TestCase):
    def test_the_role_variables(self):
        arguments = yaml.safe_load((ROLE / "meta/argument_specs.yml").read_text(encoding="utf-8"))
        defaults = yaml.safe_load((ROLE / "defaults/main.yml").read_text(encoding="utf-8"))
        for name, names in (("the argument_specs of main", set(arguments["argument_specs"]["main"]["options"])),
                            ("defaults/main.yml", set(defaults))):
            with self.subTest(name):
                self.assertEqual(names, fill_verify_settings.SETTINGS)
        with self.subTest("the argument_specs of report"):
            self.assertLessEqual(set(arguments["argument_specs"]["report"]["options"]), fill_verify_settings.SETTINGS)
        options = arguments["argument_specs"]["main"]["options"]
        with self.subTest("the modes"):
            self.assertEqual(tuple(options["fill_verify_mode"]["choices"]), fill_verify_settings.MODES)
        # The role types its booleans and numbers itself (a wrong one is the
        # host's ERROR row with the reason): argument_specs takes them raw.
        for name in fill_verify_settings.BOOLEANS + fill_verify_settings.POSITIVE:
            with self.subTest(name):
                self.assertEqual(options[name]["type"], "raw")
                self.assertEqual(options[name]["default"], defaults[name])

    def test_the_messages_the_sampler_reads(self):
        literals = string_literals()
        self.assertTrue(literals, "no C++ sources found under %s" % ROOT)
        messages = [fill_verify_sampling.DIFFERED] + list(fill_verify_sampling.WRITE_FAILED) + \
            list(fill_verify_sampling.DROP_REFUSED)
        for message in messages:
            with self.subTest(message=message):
                where = [path for path, texts in literals.items()
                         if any(message.decode() in text for text in texts)]
                self.assertTrue(where, "%r is in no string of the programs' sources" % message)

    def test_one_version(self):
        """The project's version (CMakeLists.txt's project()) is the
        collection's and the Debian package's."""
        project = re.search(r"project\(fill_verify VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
        self.assertIsNotNone(project)
        galaxy = yaml.safe_load((COLLECTION / "galaxy.yml").read_text(encoding="utf-8"))
        package = re.match(r"\S+ \(([^)]+)\)", (ROOT / "packaging/changelog").read_text(encoding="utf-8"))
        self.assertEqual((str(galaxy["version"]), package[1] if package else None), (project[1], project[1]))


if __name__ == "__main__":
    unittest.main()
