#!/usr/bin/env bash
# Checks the project's Python and shell as clang-tidy and cppcheck check its
# C++: mypy over the fleet collection's Python (every function typed), with
# the Python Ansible runs on; pyflakes over all of its Python; shellcheck
# (warnings and errors, .shellcheckrc) over every shell script. Run by
# scripts/install-and-test.sh; needs the Debian packages mypy, pyflakes3
# and the one of the shell checker.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
cd "$project"
collections=ansible/collections
collection=$collections/ansible_collections/fill_verify/fill_verify
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
mypy_options=(--python-executable "$python" --cache-dir build/mypy --ignore-missing-imports
	--check-untyped-defs --disallow-untyped-defs --no-error-summary)

echo "== mypy"
# The plugins import the row module as Ansible does, by its collection's
# name; the runner, the sampler and the render script import their
# neighbours by file name, as they do on a host.
MYPYPATH=$collections mypy "${mypy_options[@]}" --namespace-packages --explicit-package-bases \
	"$collection"/plugins/module_utils/*.py "$collection"/plugins/action/*.py
MYPYPATH=$collection/plugins/module_utils mypy "${mypy_options[@]}" \
	"$collection"/roles/fill_verify/files/*.py

echo "== pyflakes"
find ansible bench scripts tests -name '*.py' -print0 | xargs -0 pyflakes3

echo "== shellcheck"
find scripts bench tests -name '*.sh' -print0 | sort -z | xargs -0 shellcheck -x --severity=warning
