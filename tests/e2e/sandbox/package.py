"""The Debian package the package tests install: one build per test run, whoever asks first.

`scripts/build-deb.sh` empties its output folder before it builds, so a package that one
test file holds would vanish under it when another file built again. The package is
therefore handed out as a copy of its own:

- `$ORVIX_DEB` names a package already built (scripts/test.sh, or CTest's fixture
  `e2e_package_build`, which builds once per run and sets it for the package tests): it is
  used as it is;
- otherwise the package is built once per pytest session and copied into the session's
  temporary folder, under a lock that every test process takes around the build and the
  copy (test files running in parallel on their own wait for each other, and none empties
  the output folder while another copies from it).

`python3 sandbox/package.py DEST` makes DEST (the fixture's target path) such a copy:
$ORVIX_DEB when set, else a fresh build.
"""

import fcntl
import os
import shutil
import subprocess
import sys

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
LOCK = os.path.join(REPO, "build-deb", "tests.lock")


def _build():
    """Runs build-deb.sh; the package's path (in build-deb/<arch>/)."""
    r = subprocess.run([os.path.join(REPO, "scripts", "build-deb.sh")], capture_output=True,
                       text=True, timeout=1800)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().splitlines()[-1]


def _copy(src, dest):
    tmp = dest + ".part"
    shutil.copyfile(src, tmp)
    os.replace(tmp, dest)


def copy_of_package(dest):
    """`dest` becomes a copy of the package: $ORVIX_DEB's, else one built now."""
    os.makedirs(os.path.dirname(os.path.abspath(dest)), exist_ok=True)
    given = os.environ.get("ORVIX_DEB")
    if given:
        _copy(given, dest)
        return dest
    os.makedirs(os.path.dirname(LOCK), exist_ok=True)
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _copy(_build(), dest)
    return dest


def package_for_tests(folder):
    """The package a test session installs: $ORVIX_DEB, else a copy in `folder` of one
    built now."""
    given = os.environ.get("ORVIX_DEB")
    if given:
        return given
    return copy_of_package(os.path.join(folder, "orvix-proxy.deb"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: package.py DEST")
    print(copy_of_package(sys.argv[1]))
