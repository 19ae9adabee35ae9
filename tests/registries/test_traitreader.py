"""Backend description for forms: one descriptor per configuration field, and the backend's
own description, with the exact type errors for what cannot be described."""

import dataclasses
import enum
import pathlib
from typing import Dict, List, Optional, Union

import pytest

from tavelo_sync_agent.backends import traitreader
from tavelo_sync_agent.backends.sync_source_abstract import ScopeRequirement

Kind = traitreader.BackendParameteType


class LocalPath(type(pathlib.Path())):
    """A subclass of the concrete path type: not pathlib.Path itself."""


def record_with(annotation, name="value", **field_options):
    return dataclasses.make_dataclass("Record", [(name, annotation, dataclasses.field(**field_options))])


def test_parameter_types_are_text_members_in_order():
    assert [(member.name, member.value) for member in Kind] == [
        ("STRING", "string"), ("INTEGER", "integer"), ("FLOAT", "float"), ("BOOLEAN", "boolean"),
        ("PATH", "path"), ("DIR_PATH", "dir_path"), ("FILE_PATH", "file_path"), ("LIST", "list"),
        ("DICT", "dict"),
    ]
    assert all(isinstance(member, str) and member == member.value for member in Kind)
    assert not hasattr(traitreader, "resolve_config_field_type")


@pytest.mark.parametrize(
    "annotation, name, options, kind, required, default",
    [
        (int, "value", dict(default=5), Kind.INTEGER, True, 5),
        (Optional[int], "value", dict(default=None), Kind.INTEGER, False, None),
        (Optional[pathlib.Path], "data_directory", {}, Kind.DIR_PATH, False, None),
        (Optional[pathlib.Path], "input_path", {}, Kind.FILE_PATH, False, None),
        (Optional[pathlib.Path], "location", {}, Kind.PATH, False, None),
        (pathlib.Path, "path_directory_path", {}, Kind.FILE_PATH, True, None),
        (list, "value", dict(default_factory=list), Kind.LIST, True, None),
        (Optional[list], "value", dict(default_factory=list), Kind.LIST, True, None),
        (List, "value", {}, Kind.LIST, True, None),
        (List[str], "value", {}, Kind.STRING, True, None),
        (Optional[List[str]], "value", dict(default=None), Kind.STRING, False, None),
        (dict, "value", {}, Kind.DICT, True, None),
        (Dict, "value", {}, Kind.DICT, True, None),
        (Dict[str, int], "value", {}, Kind.STRING, True, None),
        (Union[int, str, None], "value", {}, Kind.INTEGER, False, None),
        (Union[None, float], "value", {}, Kind.FLOAT, False, None),
        (Union[int, str], "value", {}, Kind.STRING, True, None),
        (bool, "value", dict(default=False), Kind.BOOLEAN, True, False),
        (float, "value", dict(default=0.5), Kind.FLOAT, True, 0.5),
        (str, "value", dict(default=""), Kind.STRING, True, ""),
        (LocalPath, "data_directory", {}, Kind.STRING, True, None),
        ("int", "value", dict(default=1), Kind.STRING, True, 1),
        (bytes, "value", {}, Kind.STRING, True, None),
    ],
)
def test_field_descriptor_by_declared_type(annotation, name, options, kind, required, default):
    (descriptor,) = traitreader.get_dataclass_field_info(record_with(annotation, name, **options))
    assert list(descriptor) == ["name", "description", "type", "is_required", "default"]
    assert descriptor == {"name": name, "description": None, "type": kind, "is_required": required, "default": default}
    assert type(descriptor["type"]) is Kind and type(descriptor["is_required"]) is bool


def test_fields_in_declaration_order_with_their_descriptions_and_plain_defaults():
    shared_default = ("a", "b")

    @dataclasses.dataclass
    class Config:
        root_directory: pathlib.Path = dataclasses.field(metadata={"description": "Folder of the datasets"})
        tags: tuple = dataclasses.field(default=shared_default, metadata={"unit": "none"})
        depth: Optional[int] = dataclasses.field(default=2, metadata={"description": "Folder depth"})

    fields = traitreader.get_dataclass_field_info(Config)
    assert [(f["name"], f["description"], f["type"], f["is_required"]) for f in fields] == [
        ("root_directory", "Folder of the datasets", Kind.DIR_PATH, True),
        ("tags", None, Kind.STRING, True),
        ("depth", "Folder depth", Kind.INTEGER, False),
    ]
    assert fields[1]["default"] is shared_default
    assert traitreader.get_dataclass_field_info(Config(pathlib.Path("."))) == fields


@pytest.mark.parametrize("value", [int, object(), type("Plain", (), {}), None])
def test_field_info_rejects_what_is_no_dataclass(value):
    with pytest.raises(TypeError, match=r"^Input must be a dataclass type$"):
        traitreader.get_dataclass_field_info(value)


@dataclasses.dataclass
class Config:
    root_directory: pathlib.Path
    depth: int = 1


class ScopeNumber(enum.IntEnum):
    ONE = 1


class Text(str):
    pass


ABSENT = object()


def sync_class(**attributes):
    defaults = {"sync_agent_name": "Folders", "scope_requirement": ScopeRequirement.REQUIRED}
    defaults.update(attributes)
    return type("Sync", (), {name: value for name, value in defaults.items() if value is not ABSENT})


@pytest.mark.parametrize(
    "attributes, reported",
    [
        (dict(), ("Folders", "required", False)),
        (dict(scope_requirement="custom", supports_scope_mapping=True), ("Folders", "custom", True)),
        (dict(sync_agent_name=Text("Sub-text"), scope_requirement=ScopeRequirement.NONE,
              supports_scope_mapping=False), ("Sub-text", "none", False)),
    ],
)
def test_backend_description_reads_the_class_attributes(attributes, reported):
    info = traitreader.get_sync_source_info(sync_class(**attributes), Config, "any identifier")
    assert list(info) == ["name", "identifier", "scope_requirement", "supports_scope_mapping", "config_data"]
    assert (info["name"], info["scope_requirement"], info["supports_scope_mapping"]) == reported
    assert info["identifier"] == "any identifier"
    assert info["config_data"] == traitreader.get_dataclass_field_info(Config)


NAME_ERROR = "sync_cls must define a non-empty 'sync_agent_name' str"
SCOPE_ERROR = "sync_cls must define 'scope_requirement' (enum or str)"
MAPPING_ERROR = "supports_scope_mapping must be a bool"


@pytest.mark.parametrize(
    "attributes, config, message",
    [
        (dict(sync_agent_name=""), int, "config_dc must be a dataclass type"),
        (dict(), Config(pathlib.Path(".")), None),
        (dict(sync_agent_name=ABSENT), Config, NAME_ERROR),
        (dict(sync_agent_name=""), Config, NAME_ERROR),
        (dict(sync_agent_name=b"Folders"), Config, NAME_ERROR),
        (dict(scope_requirement=ABSENT), Config, SCOPE_ERROR),
        (dict(scope_requirement=""), Config, SCOPE_ERROR),
        (dict(scope_requirement=ScopeNumber.ONE), Config, SCOPE_ERROR),
        (dict(scope_requirement=5), Config, SCOPE_ERROR),
        (dict(supports_scope_mapping=1), Config, MAPPING_ERROR),
        (dict(supports_scope_mapping=None), Config, MAPPING_ERROR),
    ],
)
def test_backend_description_checks_in_order(attributes, config, message):
    if message is None:
        assert traitreader.get_sync_source_info(sync_class(**attributes), config, "x")["name"] == "Folders"
        return
    with pytest.raises(TypeError) as raised:
        traitreader.get_sync_source_info(sync_class(**attributes), config, "x")
    assert raised.value.args == (message,)
