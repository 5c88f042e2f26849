"""What every end-to-end module shares before it is imported: the sandbox's modules
(sandbox/) importable by their plain names (`import online`, `from daemon import Daemon`),
and the test process moved into a private network and mount namespace of its own
(sandbox/netns.py), so that fixed ports and paths never meet another test's or the host's.

A module that starts what it tests from outside any namespace, as a person at a shell does,
is named in OUTSIDE; run on its own (as CTest runs every module), it stays outside.
"""

import os
import sys

SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox")
if SANDBOX not in sys.path:
    sys.path.insert(0, SANDBOX)

import netns  # noqa: E402
import package  # noqa: E402
import pytest  # noqa: E402

OUTSIDE = {"test_demo.py"}  # the demo makes its own namespace


def pytest_collect_file(file_path, parent):
    if file_path.name.startswith("test_") and file_path.suffix == ".py" \
            and file_path.name not in OUTSIDE:
        netns.ensure()  # before the module is imported; nothing once inside


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The Debian package under test: $ORVIX_DEB, or one built for this session
    (sandbox/package.py: one build per run, a copy that no other build removes)."""
    return package.package_for_tests(str(tmp_path_factory.mktemp("package")))
