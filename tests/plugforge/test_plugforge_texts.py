"""The three texts of a converter package: exact for plain values, and read back exactly by
their readers (TOML, Python) whatever the values hold."""

import ast
import inspect
import tomllib

import pytest

from tavelo_sync_agent.CLI import plugforge

GROUP = "tavelo_sync_agent.converters"

PYPROJECT_ZN = """[project]
name = "tavelo_sync_agent_zn_converters"
dependencies = []
dynamic = ["version"]

[project.entry-points."tavelo_sync_agent.converters"]
zn = "tavelo_sync_agent_zn_converters:ZnConverter"

[tool.setuptools.dynamic]
version = {attr = "tavelo_sync_agent_zn_converters.__version__"}"""

INIT_ZN = """from .zn_converter import ZnConverter

__all__ = ["ZnConverter"]
__version__ = "0.0.1"
"""

CONVERTER_ZN = '''import pathlib
from tavelo_sync_agent.converters.converter_abstract import FileConverter

class ZnConverter(FileConverter):
    """Template file converter.

    Define `input_type` and `output_type` and implement `convert`.
    `convert` should return the path to the converted output file.
    """
    input_type: str = ".in"
    output_type: str = ".out"

    def convert(self, input_path: pathlib.Path) -> pathlib.Path:
        # Implement conversion logic here and return the output file path.
        raise NotImplementedError
'''


def pyproject(dependencies=(), entry_point_name="zn", dist_name="tavelo-sync-agent-zn-converters"):
    return plugforge.generate_pyproject(
        dist_name=dist_name,
        import_pkg="tavelo_sync_agent_zn_converters",
        entry_point_name=entry_point_name,
        converter_class_name="ZnConverter",
        dependencies=list(dependencies),
    )


@pytest.mark.parametrize(
    "name, parameters",
    [
        ("generate_pyproject", ["dist_name", "import_pkg", "entry_point_name", "converter_class_name", "dependencies"]),
        ("generate_init", ["converter_class_name", "module_prefix", "version"]),
        ("plugforge_class", ["converter_class_name"]),
        ("to_distribution_dir_name", ["platform"]),
        ("to_import_pkg_name", ["platform"]),
        ("to_camel_case", ["platform"]),
        ("write_file", ["path", "content"]),
        ("main", []),
    ],
)
def test_signatures_show_the_real_parameter_names(name, parameters):
    assert list(inspect.signature(getattr(plugforge, name)).parameters) == parameters


@pytest.mark.parametrize(
    "dependencies, block",
    [
        ([], "dependencies = []"),
        (["numpy"], 'dependencies = [\n        "numpy"\n    ]'),
        (["numpy>=1.20", "xarray", "numpy>=1.20"],
         'dependencies = [\n        "numpy>=1.20",\n        "xarray",\n        "numpy>=1.20"\n    ]'),
    ],
    ids=["none", "one", "three in order with a duplicate"],
)
def test_project_file_text(dependencies, block):
    assert pyproject(dependencies) == PYPROJECT_ZN.replace("dependencies = []", block)


def test_initialiser_and_converter_module_texts():
    assert plugforge.generate_init("ZnConverter", "zn", version="0.0.1") == INIT_ZN
    assert plugforge.generate_init("ZnConverter", "zn", version="") == INIT_ZN.replace('"0.0.1"', '""')
    assert plugforge.plugforge_class("ZnConverter") == CONVERTER_ZN


def test_project_name_replaces_every_hyphen():
    text = pyproject(dist_name="tavelo-sync-agent-csv-to-hdf5-converters")
    assert tomllib.loads(text)["project"]["name"] == "tavelo_sync_agent_csv_to_hdf5_converters"


# Values that a plain insertion would break: each comes back unchanged from the file's reader.
AWKWARD = [
    'pandas; python_version >= "3.9"',
    "back\\slash",
    "line\nfeed\r\ttab\x01\x1f\x7f",
    "naïve ☃ 𝔵 \x85\u2028",
    "",
]


@pytest.mark.parametrize("value", AWKWARD)
def test_values_read_back_exactly(value):
    document = tomllib.loads(pyproject(["numpy", value]))
    assert document["project"]["dependencies"] == ["numpy", value]
    assert document["project"]["entry-points"][GROUP] == {"zn": "tavelo_sync_agent_zn_converters:ZnConverter"}
    init = ast.parse(plugforge.generate_init("ZnConverter", "zn", version=value))
    assigned = {node.targets[0].id: ast.literal_eval(node.value) for node in init.body if isinstance(node, ast.Assign)}
    assert assigned == {"__all__": ["ZnConverter"], "__version__": value}


@pytest.mark.parametrize(
    "value, written",
    [
        ('pandas; python_version >= "3.9"', r'"pandas; python_version >= \"3.9\""'),
        ("a\\b", r'"a\\b"'),
        ("a\tb\nc\x00\x7f", r'"a\tb\nc\u0000\u007F"'),
    ],
)
def test_escapes_as_written(value, written):
    assert f"        {written}\n" in pyproject([value])


@pytest.mark.parametrize(
    "name, key",
    [
        ("zn", "zn"),
        ("Ab-_9", "Ab-_9"),
        ("My converter", '"My converter"'),
        ("csv.hdf5", '"csv.hdf5"'),
        ('say "hi"', r'"say \"hi\""'),
        ("ü", '"ü"'),
        ("", '""'),
    ],
)
def test_entry_name_is_a_bare_key_only_where_toml_allows(name, key):
    text = pyproject(entry_point_name=name)
    assert f'\n{key} = "tavelo_sync_agent_zn_converters:ZnConverter"\n' in text
    assert tomllib.loads(text)["project"]["entry-points"][GROUP] == {name: "tavelo_sync_agent_zn_converters:ZnConverter"}
