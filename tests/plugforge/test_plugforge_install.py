"""A generated package installs with pip and the converter registry finds its class."""

import importlib.metadata
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import tavelo_sync_agent.converters.converter_abstract as converter_abstract
from registry_support import CONVERTER_GROUP, fresh_registry
from tavelo_sync_agent.converters import converters as converter_module

PACKAGE = "tavelo_sync_agent_zn_converters"
KEY = f"{PACKAGE}.zn_converter:ZnConverter"
LEGACY_KEY = "tavelo_client.sync.backends.filebase.converters.zn_converter:ZnConverter"


@pytest.fixture
def install_target(tmp_path, monkeypatch):
    """A pip target directory, put on the import path after the install; the registry starts empty."""
    target = tmp_path / "installed"
    restore = fresh_registry(converter_module, "CONVERTER_INFO")
    yield target
    restore()
    for name in list(sys.modules):
        if name.partition(".")[0] == PACKAGE:
            del sys.modules[name]


def pip_install(project: Path, target: Path) -> None:
    # The package's dependencies are not the point here, and the build needs nothing beyond setuptools.
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-build-isolation", "--no-index",
         "--target", str(target), str(project)],
        check=True,
    )


@pytest.mark.parametrize(
    "options, version, dependencies, entry_name",
    [
        ([], "0.0.1", [], "zn"),
        (["--version", "2.0.1", "--dependency", "numpy>=1.20", "--dependency", 'pandas; python_version >= "3.9"',
          "--entry-name", "My converter"],
         "2.0.1", ["numpy>=1.20", 'pandas; python_version >= "3.9"'], "My converter"),
    ],
    ids=["defaults", "version, dependency with a marker, entry name with a blank"],
)
def test_installed_package_is_found_by_the_registry(options, version, dependencies, entry_name, run_tool,
                                                     workdir, install_target, monkeypatch):
    assert run_tool("zn", *options) == 0
    project = workdir / "tavelo-sync-agent-zn-converters"
    document = tomllib.loads((project / "pyproject.toml").read_text())
    assert document["project"]["dependencies"] == dependencies
    assert document["project"]["entry-points"][CONVERTER_GROUP] == {entry_name: f"{PACKAGE}:ZnConverter"}

    pip_install(project, install_target)
    monkeypatch.syspath_prepend(install_target)

    converter = converter_module.get_converter(KEY)
    assert converter_module.get_converter(LEGACY_KEY) is converter
    assert issubclass(converter, converter_abstract.FileConverter)
    with pytest.raises(NotImplementedError):
        converter().convert(Path("data.in"))
    assert converter_module.get_converters()[KEY].package_version == version
    assert importlib.metadata.version(PACKAGE) == version
    installed = importlib.metadata.entry_points(group=CONVERTER_GROUP, value=f"{PACKAGE}:ZnConverter")
    assert [entry_point.name for entry_point in installed] == [entry_name]
