"""A compiled module that cannot load raises the error its top level met, as a
Python module does, so that a host's `except ModuleNotFoundError` (or its log)
names what is missing."""
import json
import subprocess
import sys
import textwrap

import pytest

# Each case runs in a fresh interpreter: a module that failed to load is not retried
# cleanly in the same process.
PROBE = textwrap.dedent("""
    import importlib, json, sys
    {prepare}
    try:
        importlib.import_module({module!r})
    except Exception as error:
        print(json.dumps([type(error).__name__, error.name, str(error)]))
    else:
        print(json.dumps(None))
""")


@pytest.mark.parametrize(
    "module, prepare, expected",
    [
        # The client library is not installed.
        ("tavelo_sync_agent.sologuard", "sys.modules['tavelo_client'] = None",
         ["ModuleNotFoundError", "tavelo_client.settings", "No module named 'tavelo_client.settings'"]),
        ("tavelo_sync_agent.sync.manifests.v1.treewatch", "sys.modules['watchdog'] = None",
         ["ModuleNotFoundError", "watchdog.observers", "No module named 'watchdog.observers'"]),
        # An older or partial client library lacks a name the module takes.
        ("tavelo_sync_agent.sologuard",
         "import tavelo_client.settings.folders as folders; del folders.get_service_dir",
         ["ImportError", "tavelo_client.settings.folders",
          "cannot import name 'get_service_dir' from 'tavelo_client.settings.folders'"]),
        # `from package import client` where `client` is a submodule the package lacks.
        ("tavelo_sync_agent.run",
         "import tavelo_client.remote.client as package; del package.client; "
         "sys.modules['tavelo_client.remote.client.client'] = None",
         ["ImportError", "tavelo_client.remote.client",
          "cannot import name 'client' from 'tavelo_client.remote.client'"]),
    ],
    ids=["missing-client-library", "missing-dependency", "missing-name", "missing-submodule"],
)
def test_a_failed_load_raises_the_error_that_stopped_it(module, prepare, expected, tmp_path):
    kind, name, message = load_in_fresh_interpreter(module, prepare, tmp_path)
    assert [kind, name] == expected[:2]
    assert expected[2] in message


def test_a_name_that_is_a_submodule_not_yet_imported_is_imported_as_from_import_does(tmp_path):
    prepare = ("import tavelo_client.remote.client as package; del package.client; "
               "del sys.modules['tavelo_client.remote.client.client']")
    assert load_in_fresh_interpreter("tavelo_sync_agent.run", prepare, tmp_path) is None


def load_in_fresh_interpreter(module, prepare, tmp_path):
    probe = PROBE.format(prepare=prepare, module=module)
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env={"TAVELO_SHARED_DATA_DIR": str(tmp_path), "PATH": ""})
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)
