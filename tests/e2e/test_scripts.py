#!/usr/bin/python3
"""The verdicts of the CI scripts, on saved output: what scripts/test.sh counts from CTest,
pytest and the fuzzers (scripts/test-stages.sh), its summary and closing line
"N passed, M failed" (also when a stage fails half-way), and the check of the package
build's log for compiler warnings (scripts/build-warnings.sh), and the layering check
(scripts/check-layers.py) on small trees that keep and break the rule.
"""

import os
import subprocess
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
STAGES = os.path.join(REPO, "scripts", "test-stages.sh")


def bash(script, cwd):
    """Runs `script` with test-stages.sh sourced; (status, stdout lines)."""
    r = subprocess.run(["bash", "-c", "set -euo pipefail\n. %s\n%s" % (STAGES, script)],
                       cwd=cwd, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout.splitlines(), r.stderr


def count(tmp_path, kind, text):
    f = tmp_path / "out"
    f.write_text(textwrap.dedent(text))
    rc, out, err = bash("count_%s %s" % (kind, f), tmp_path)
    assert rc == 0, err
    return tuple(int(x) for x in out[-1].split())


CTEST_CASES = [
    ("all passed", "100% tests passed, 0 tests failed out of 497\n", (497, 0, 0)),
    ("some failed", """\
        The following tests FAILED:
            12 - Foo.Bar (Failed)
        98% tests passed, 3 tests failed out of 150
        """, (147, 3, 0)),
    ("one test", "0% tests passed, 1 test failed out of 1\n", (0, 1, 0)),
    ("nothing run", "No tests were found!!!\n", (0, 0, 0)),
]


@pytest.mark.parametrize("text,want", [c[1:] for c in CTEST_CASES],
                         ids=[c[0] for c in CTEST_CASES])
def test_ctest_counts(tmp_path, text, want):
    assert count(tmp_path, "ctest", text) == want


def block(n, name, output, passed):
    return ("%d/9 Testing: %s\n%d/9 Test: %s\nCommand: pytest\nOutput:\n"
            "----------------------------------------------------------\n%s<end of output>\n"
            "Test time =   1.00 sec\n----------------------------------------------------------\n"
            "%s\"%s\" end time: Jan 01 00:00 UTC\n"
            % (n, name, n, name, output, "Test Passed.\n" if passed else "Test Failed.\n", name))


def test_pytest_counts_take_each_files_closing_line(tmp_path):
    log = "Start testing: Jan 01 00:00 UTC\n" + "".join([
        block(1, "e2e_test_a", "..s\n2 passed, 1 skipped in 12.31s\n", True),
        block(2, "e2e_test_b", "F..\nFAILED test_b.py::x\n"
              "1 failed, 5 passed, 2 skipped, 1 warning in 100.21s (0:01:40)\n", False),
        # A crash or a time-out: no closing line, one failed.
        block(3, "e2e_test_c", "..\n", False),
        # The non-quiet form, and an error at collection.
        block(4, "e2e_test_d", "==== 1 error in 0.30s ====\n", False),
        # A line of a test's own output that looks like pytest's does not count: the last one
        # does.
        block(5, "e2e_test_e", "3 passed in 1.0s\n4 passed in 2.00s\n", True),
    ]) + "End testing: Jan 01 00:00 UTC\n"
    assert count(tmp_path, "pytest", log) == (2 + 5 + 0 + 0 + 4, 1 + 1 + 1, 1 + 2)


def test_fuzz_counts_one_per_fuzzer(tmp_path):
    out = """\
        == payload_unpack_fuzz: 10s
        Done 1234 runs in 10 second(s)
        == topic_fuzz: 10s
        FAILED: topic_fuzz (log: build-fuzz/fuzz-artifacts/topic_fuzz.log)
        FAILED: json_fuzz has no seed inputs in fuzz/corpus/json
        """
    assert count(tmp_path, "fuzz", out) == (1, 2, 0)


FLOW = """
logs=%s
stage_names=(build "unit tests" "e2e tests" soak fuzzers "arm64 build")
trap 'summary' EXIT
stage build build -- true
stage "unit tests" ctest -- printf '100%% tests passed, 0 tests failed out of 40\\n'
mkdir -p b/Testing/Temporary
printf '1/1 Testing: e2e_test_x\\nOutput:\\n7 passed, 1 skipped in 3.0s\\nTest Passed.\\n' \
  >b/Testing/Temporary/LastTest.log
stage "e2e tests" pytest b -- true
stage soak one -- %s
stage fuzzers fuzz -- printf '== a_fuzz: 1s\\n'
"""


def table(out):
    """The summary's rows: [stage, result, passed, failed, skipped, ...] (the name is the
    first column, 30 wide)."""
    return [[r[3:33].strip()] + r[34:].split() for r in out[out.index("== summary") + 2:-1]]


def test_summary_after_every_stage_passed(tmp_path):
    rc, out, err = bash(FLOW % (tmp_path, "true"), tmp_path)
    assert rc == 0, err
    assert out[-1] == "49 passed, 0 failed"
    rows = table(out)
    assert [r[:2] for r in rows] == [[n, "passed"] for n in
                                     ("build", "unit tests", "e2e tests", "soak", "fuzzers")] + [
        ["arm64 build", "not"]], rows
    assert rows[1][2:5] == ["40", "0", "0"] and rows[2][2:5] == ["7", "0", "1"], rows
    assert rows[3][2:5] == ["1", "0", "0"] and rows[4][2:5] == ["1", "0", "0"], rows


def test_a_failed_stage_ends_the_run_with_the_summary(tmp_path):
    # The soak fails (status 3): the run ends there with its status, the table shows it
    # failed and the stages after it not run, and the closing line still comes last.
    rc, out, err = bash(FLOW % (tmp_path, "exit 3"), tmp_path)
    assert rc == 3, err
    assert out[-1] == "47 passed, 1 failed"
    rows = table(out)
    assert rows[3][:5] == ["soak", "FAILED", "0", "1", "0"], rows
    assert rows[4] == ["fuzzers", "not", "run"], rows
    assert "== fuzzers:" not in "\n".join(out)


def test_a_failed_build_counts_as_one_failed(tmp_path):
    rc, out, err = bash("logs=%s\nstage_names=(build tests)\ntrap summary EXIT\n"
                        "stage build build -- false\n" % tmp_path, tmp_path)
    assert rc == 1
    assert out[-1] == "0 passed, 1 failed"


WARNINGS_LOG = """\
   dh_auto_build -O--buildsystem=cmake\\+ninja
[12/71] /usr/bin/c++ -g -O2 -Wall -Wextra -c ../lib/utils/pidfile.cpp
../lib/utils/pidfile.cpp:171:20: warning: ignoring return value of 'int ftruncate(int, __off_t)' declared with attribute 'warn_unused_result' [-Wunused-result]
/usr/bin/ld: warning: libfoo.so.1, needed by libbar.so, may conflict with libfoo.so.2
dpkg-shlibdeps: warning: package could avoid a useless dependency if orvix-proxy was not linked against libz.so.1
dh_missing: warning: usr/share/foo exists in debian/tmp but is not installed
"""


def test_build_warnings_are_the_compilers_and_linkers(tmp_path):
    check = os.path.join(REPO, "scripts", "build-warnings.sh")
    log = tmp_path / "build.log"
    log.write_text(WARNINGS_LOG)
    r = subprocess.run([check, str(log)], capture_output=True, text=True)
    assert r.returncode == 1
    found = r.stdout.splitlines()
    assert len(found) == 2, found
    assert found[0].startswith("../lib/utils/pidfile.cpp:171:20: warning: ignoring return")
    assert found[1].startswith("/usr/bin/ld: warning:")
    log.write_text("\n".join(l for l in WARNINGS_LOG.splitlines() if "pidfile" not in l
                             and "ld:" not in l))
    r = subprocess.run([check, str(log)], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, "")


LAYERS = os.path.join(REPO, "scripts", "check-layers.py")

LAYER_CASES = [
    # (name, file, its include, passes)
    ("utils uses utils", "lib/utils/a.cpp", "lib/utils/b.h", True),
    ("utils reaches up to mq", "lib/utils/a.cpp", "lib/mq/client.h", False),
    ("mq uses topic", "lib/mq/a.cpp", "lib/mq/topic/topic.h", True),
    ("topic reaches into mq", "lib/mq/topic/a.cpp", "lib/mq/client.h", False),
    ("ws_msg uses the member tables", "lib/protocol/ws_msg/a.cpp",
     "lib/protocol/msg/json_members.h", True),
    ("ws_msg reaches the cloud catalogue", "lib/protocol/ws_msg/a.cpp",
     "lib/protocol/school/school.h", False),
    ("the member tables reach mq", "lib/protocol/msg/json_body.h", "lib/mq/client_info.h",
     False),
    ("manager uses ws_msg", "proxy/manager/a.cpp", "lib/protocol/ws_msg/ws_msg.h", True),
    ("manager reaches mq", "proxy/manager/a.cpp", "lib/mq/client.h", False),
    ("websocket reaches cloud", "proxy/websocket/a.cpp", "proxy/cloud/client.h", False),
    ("cloud reaches websocket", "proxy/cloud/a.cpp", "proxy/websocket/client.h", False),
    ("cloud uses protocol", "proxy/cloud/a.cpp", "lib/protocol/school/school.h", True),
    ("cloudctl reaches proxy", "tools/cloudctl/a.cpp", "proxy/manager/manager.h", False),
    ("main uses everything", "proxy/main.cpp", "proxy/websocket/service.h", True),
]


@pytest.mark.parametrize("path,include,passes", [c[1:] for c in LAYER_CASES],
                         ids=[c[0] for c in LAYER_CASES])
def test_layer_check_passes_or_names_the_include_that_reaches_too_far(tmp_path, path, include,
                                                                       passes):
    f = tmp_path / path
    f.parent.mkdir(parents=True)
    f.write_text('#include <vector>\n\n#include "%s"\n' % include)
    r = subprocess.run(["/usr/bin/python3", LAYERS, "--root", str(tmp_path)],
                       capture_output=True, text=True, timeout=60)
    if passes:
        assert r.returncode == 0, r.stdout
    else:
        assert r.returncode == 1, r.stdout
        assert r.stdout.startswith("%s:3: includes %s, but " % (path, include)), r.stdout


def test_layer_check_passes_on_the_tree():
    r = subprocess.run(["/usr/bin/python3", LAYERS], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout
