"""Type stub of tavelo_sync_agent.backends.traitreader, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from pathlib import Path as Path
import dataclasses
import enum
import typing

T = typing.TypeVar("T")
class BackendParameteType(str, enum.Enum):
    STRING = 'string'
    INTEGER = 'integer'
    FLOAT = 'float'
    BOOLEAN = 'boolean'
    PATH = 'path'
    DIR_PATH = 'dir_path'
    FILE_PATH = 'file_path'
    LIST = 'list'
    DICT = 'dict'
def get_dataclass_field_info(dc: typing.Type[T]) -> typing.List[typing.Dict[str, typing.Any]]: ...
def get_sync_source_info(sync_cls: type, config_dc: typing.Type[T], identifier: str) -> typing.Dict[str, typing.Any]: ...
