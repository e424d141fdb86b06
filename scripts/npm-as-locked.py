#!/usr/bin/python3
"""Whether a folder's node_modules holds what its package-lock.json locks, as the last
`npm ci` or `npm install` there left it (npm's own record, node_modules/.package-lock.json).

    npm-as-locked.py FOLDER

Exit status 0 when it does; 1 with the reason on standard output when the packages are
missing or the lock file has changed since; 2 when the folder has no lock file.
"""
import json
import os
import sys


def reason_to_install(folder):
    """None when node_modules is as locked, else why it is not."""
    with open(os.path.join(folder, "package-lock.json"), encoding="utf-8") as f:
        locked = json.load(f).get("packages", {})
    try:
        with open(os.path.join(folder, "node_modules", ".package-lock.json"), encoding="utf-8") as f:
            installed = json.load(f).get("packages", {})
    except FileNotFoundError:
        return "its packages are missing"
    except (OSError, ValueError) as e:
        return f"npm's record of its packages cannot be read ({e})"
    for name, entry in installed.items():
        if locked.get(name) != entry:
            return f"the lock file has changed ({name})"
        if not os.path.isdir(os.path.join(folder, name)):
            return f"a package is missing ({name})"
    for name, entry in locked.items():
        # Optional packages for other systems are never installed.
        if name.startswith("node_modules/") and name not in installed and not entry.get("optional"):
            return f"the lock file has changed ({name})"
    return None


def main():
    folder = sys.argv[1]
    if not os.path.isfile(os.path.join(folder, "package-lock.json")):
        print(f"{folder} has no package-lock.json")
        return 2
    reason = reason_to_install(folder)
    if reason:
        print(reason)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
