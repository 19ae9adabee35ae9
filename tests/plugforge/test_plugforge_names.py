"""Names derived from the converter identifier, one Python character at a time, and the tree that
main() writes under them."""

import tomllib

import pytest

from tavelo_sync_agent.CLI import plugforge

GROUP = "tavelo_sync_agent.converters"

# identifier, distribution directory, module prefix (the import package is built from it), class
NAMES = [
    pytest.param("zn", "tavelo-sync-agent-zn-converters", "zn", "ZnConverter", id="zn"),
    pytest.param("csv-to-hdf5", "tavelo-sync-agent-csv-to-hdf5-converters", "csv_to_hdf5", "CsvToHdf5Converter",
                 id="csv-to-hdf5"),
    pytest.param(" CSV to..HDF5!", "tavelo-sync-agent-csv-to-hdf5-converters", "csv_to_hdf5", "CSVToHDF5Converter",
                 id="capitals, repeated and outer separators"),
    pytest.param("naïve", "tavelo-sync-agent-na-ve-converters", "na_ve", "NaVeConverter", id="letter outside ASCII"),
    pytest.param("zn\udcffdata", "tavelo-sync-agent-zn-data-converters", "zn_data", "ZnDataConverter",
                 id="lone surrogate of an undecodable byte"),
    pytest.param("a1-2B", "tavelo-sync-agent-a1-2b-converters", "a1_2b", "A12BConverter", id="digits inside"),
    pytest.param("ß!", "tavelo-sync-agent--converters", "", "CustomConverter", id="no ASCII letter or digit"),
]


@pytest.mark.parametrize("identifier, dist_dir, prefix, class_name", NAMES)
def test_naming_rules(identifier, dist_dir, prefix, class_name):
    assert plugforge.to_distribution_dir_name(identifier) == dist_dir
    assert plugforge.to_import_pkg_name(identifier) == f"tavelo_sync_agent_{prefix}_converters"
    assert (plugforge.to_camel_case(identifier) or "Custom") + "Converter" == class_name


def test_rules_never_fail_on_text_that_gives_unusable_names():
    assert plugforge.to_distribution_dir_name("3d-to-nc") == "tavelo-sync-agent-3d-to-nc-converters"
    assert plugforge.to_import_pkg_name("") == "tavelo_sync_agent__converters"
    assert plugforge.to_camel_case("3d-to-nc") == "3dToNc"


@pytest.mark.parametrize("rule", [plugforge.to_distribution_dir_name, plugforge.to_import_pkg_name,
                                  plugforge.to_camel_case])
@pytest.mark.parametrize("value", [None, b"zn"])
def test_rules_take_only_text(rule, value):
    with pytest.raises(TypeError):
        rule(value)


@pytest.mark.parametrize("identifier, dist_dir, prefix, class_name", NAMES)
def test_main_writes_the_tree_under_these_names(identifier, dist_dir, prefix, class_name, run_tool, workdir):
    entry_option = [] if prefix else ["--entry-name", "custom"]
    assert run_tool(identifier, *entry_option) == 0
    package = f"tavelo_sync_agent_{prefix}_converters"
    root = workdir / dist_dir
    assert {str(path.relative_to(workdir)) for path in workdir.rglob("*")} == {
        dist_dir, f"{dist_dir}/pyproject.toml", f"{dist_dir}/{package}", f"{dist_dir}/{package}/__init__.py",
        f"{dist_dir}/{package}/{prefix}_converter.py",
    }
    init = (root / package / "__init__.py").read_text()
    assert init.startswith(f"from .{prefix}_converter import {class_name}\n")
    assert f"\nclass {class_name}(FileConverter):\n" in (root / package / f"{prefix}_converter.py").read_text()
    entry_points = tomllib.loads((root / "pyproject.toml").read_text())["project"]["entry-points"][GROUP]
    assert entry_points == {prefix or "custom": f"{package}:{class_name}"}


@pytest.mark.parametrize(
    "options, entry_name, dependencies, version",
    [
        ([], "zn", [], "0.0.1"),
        (["--entry-name", ""], "zn", [], "0.0.1"),
        (["--entry-name", "My Conv.2"], "My Conv.2", [], "0.0.1"),
        (["--version", "2.0.1", "--dependency", "b", "--dependency", 'a; os_name == "nt"', "--dependency", "b"],
         "zn", ["b", 'a; os_name == "nt"', "b"], "2.0.1"),
        (["--version", ""], "zn", [], ""),
    ],
    ids=["defaults", "empty entry name", "entry name unchanged", "version and dependencies in order", "empty version"],
)
def test_main_writes_the_options(options, entry_name, dependencies, version, run_tool, workdir):
    assert run_tool("zn", *options) == 0
    root = workdir / "tavelo-sync-agent-zn-converters"
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    assert project["entry-points"][GROUP] == {entry_name: "tavelo_sync_agent_zn_converters:ZnConverter"}
    assert project["dependencies"] == dependencies
    init = (root / "tavelo_sync_agent_zn_converters" / "__init__.py").read_text()
    assert init.endswith(f'\n__version__ = "{version}"\n')
