"""examples/vrexlog_example.py, run as a user runs it: a process of its own, in a folder of its
own, with nothing but the built tree on its path."""
import os
import subprocess
import sys


def test_the_example_script_runs_and_cleans_up(tmp_path):
    env = dict(os.environ)
    env.pop("VREX_REGISTRY", None)  # it makes its own hive
    env["VREXREGSVR"] = os.environ["VREX_TEST_REGSVR"]
    env["VREXLOG_LIBRARY"] = os.environ["VREX_TEST_VREXLOG"]
    folder = tmp_path / "example"
    done = subprocess.run([sys.executable, os.environ["VREX_TEST_EXAMPLE"], str(folder)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    for line in [
        "event  German: record added, the log now holds 1",
        "event  German: record added, the log now holds 2",
        "the German log holds 2 records:",
        "event  German: record 0 deleted",
        "the German log holds 1 record:",
        "destroyed the French log: its file is gone",
        "nothing of the component is held: True",
    ]:
        assert line in out
    # The hive names the log root, and the German log stayed there.
    assert (folder / "registry.reg").read_text(encoding="utf-8").startswith("REGEDIT4")
    logs = sorted(os.listdir(folder / "data" / "VrexLog"))
    assert logs == ["{3F2504E0-4F89-11D3-9A0C-0305E82C3301}.vdl"]
