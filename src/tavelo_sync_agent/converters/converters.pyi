"""Type stub of tavelo_sync_agent.converters.converters, written from the built module."""
# Written by src/bridge/make_stubs.py; edit the module, not this file.
from pathlib import Path as Path
from tavelo_sync_agent.converters.converter_abstract import FileConverter as FileConverter
from tavelo_sync_agent.exceptions.sync import NoConvertorException as NoConvertorException
import dataclasses
import importlib
import logging
import sys
import time
import typing

logger: logging.Logger
CONVERTER_INFO: dict
LAST_RELOAD_TIME: int
LAST_SCAN_TIME: int
RELOAD_INTERVAL: int
@dataclasses.dataclass
class ConverterInfo:
    identifier: str
    module_name: str
    module_class: str
    module_path: typing.Optional[Path]
    package_name: str
    package_version: typing.Optional[str]
    converter_cls: typing.Type[FileConverter]
def get_converters(reload: bool = False, scan: bool = False) -> typing.Dict[str, ConverterInfo]: ...
def get_converter(converter_name: str) -> typing.Type[FileConverter]: ...
