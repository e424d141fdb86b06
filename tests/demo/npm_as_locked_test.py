#!/usr/bin/python3
"""scripts/npm-as-locked.py, which decides whether the demo and the test command install
a folder's npm packages: on small lock files and node_modules made here."""
import json
import pathlib
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "npm-as-locked.py"

LOCK = {"name": "page", "lockfileVersion": 3, "packages": {
    "": {"name": "page", "dependencies": {"a": "^1.0.0"}},
    "node_modules/a": {"version": "1.0.0", "integrity": "sha512-a"},
    "node_modules/a/node_modules/b": {"version": "2.0.0", "integrity": "sha512-b"},
    "node_modules/other-system": {"version": "1.0.0", "optional": True, "os": ["darwin"]},
}}
INSTALLED = {k: v for k, v in LOCK["packages"].items() if k and k != "node_modules/other-system"}


class NpmAsLocked(unittest.TestCase):
    def run_in(self, lock, installed, folders=None):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            if lock is not None:
                (root / "package-lock.json").write_text(json.dumps(lock))
            if installed is not None:
                (root / "node_modules").mkdir()
                (root / "node_modules" / ".package-lock.json").write_text(
                    json.dumps({"name": "page", "lockfileVersion": 3, "packages": installed}))
                for name in installed if folders is None else folders:
                    (root / name).mkdir(parents=True, exist_ok=True)
            done = subprocess.run(["/usr/bin/python3", str(SCRIPT), tmp], capture_output=True, text=True)
            return done.returncode, done.stdout.strip()

    def test_cases(self):
        changed = json.loads(json.dumps(LOCK))
        changed["packages"]["node_modules/a"]["version"] = "1.1.0"
        added = json.loads(json.dumps(LOCK))
        added["packages"]["node_modules/c"] = {"version": "3.0.0"}
        removed = json.loads(json.dumps(LOCK))
        del removed["packages"]["node_modules/a/node_modules/b"]
        cases = [
            ("as installed", LOCK, INSTALLED, None, 0, ""),
            ("never installed", LOCK, None, None, 1, "its packages are missing"),
            ("a version changed", changed, INSTALLED, None, 1, "the lock file has changed (node_modules/a)"),
            ("a package added", added, INSTALLED, None, 1, "the lock file has changed (node_modules/c)"),
            ("a package removed", removed, INSTALLED, None, 1,
             "the lock file has changed (node_modules/a/node_modules/b)"),
            ("a folder deleted", LOCK, INSTALLED, ["node_modules/a"], 1,
             "a package is missing (node_modules/a/node_modules/b)"),
        ]
        for name, lock, installed, folders, code, text in cases:
            with self.subTest(name):
                self.assertEqual(self.run_in(lock, installed, folders), (code, text))

    def test_a_folder_without_a_lock_file(self):
        code, text = self.run_in(None, INSTALLED)
        self.assertEqual(code, 2)
        self.assertIn("has no package-lock.json", text)


if __name__ == "__main__":
    unittest.main()
