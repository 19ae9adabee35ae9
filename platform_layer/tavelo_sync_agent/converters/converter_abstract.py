"""Base class of converter plug-ins."""

import abc
import pathlib
from typing import ClassVar


class FileConverter(abc.ABC):
    """Converts one file of suffix ``input_type`` into a file of suffix ``output_type``."""

    input_type: ClassVar[str]
    output_type: ClassVar[str]

    @abc.abstractmethod
    def convert(self, input_path: pathlib.Path) -> pathlib.Path:
        """Return the path of the converted file."""
