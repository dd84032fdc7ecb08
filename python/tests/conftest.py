"""Every test process gets a registry hive of its own (VREX_REGISTRY), set before anything of
the platform is loaded: the log root in a fresh folder, VrexLog registered by vrexregsvr as an
installer would, and the tests' echo server registered by hand."""
import gc
import os
import shutil
import subprocess
import tempfile

import pytest

ECHO_CLSID = "{5D0A1C6E-3B7F-4E21-9C55-6A2B8E4F0D13}"

_folder = tempfile.mkdtemp(prefix="vrex-python-")
_root = os.path.join(_folder, "data")
os.mkdir(_root)
_hive = os.path.join(_folder, "registry.reg")
with open(_hive, "w", encoding="utf-8") as f:
    f.write(
        "REGEDIT4\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
        '"CommonAppDataRoot"="%s"\n\n'
        "[HKEY_CLASSES_ROOT\\CLSID\\%s\\InprocServer32]\n"
        '@="%s"\n' % (_root, ECHO_CLSID, os.environ["VREX_TEST_ECHO"]))
os.environ["VREX_REGISTRY"] = _hive
subprocess.run([os.environ["VREX_TEST_REGSVR"], "-s", os.environ["VREX_TEST_VREXLOG"]],
               check=True)


@pytest.fixture
def log_folder():
    """The folder the component keeps its logs in."""
    return os.path.join(_root, "VrexLog")


def drop_fixture_values(request):
    """Lets go of the objects the test's fixtures made (pytest keeps them until the test is
    torn down), so that what is left is what the test itself failed to give back."""
    request.node.funcargs.clear()
    gc.collect()


@pytest.fixture
def released(request):
    """Runs the test, then checks that every object of the component was given back."""
    yield
    import vrexlog
    drop_fixture_values(request)
    assert vrexlog.can_unload_now()


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_folder, ignore_errors=True)
