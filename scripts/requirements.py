"""Prints the package's runtime and test requirements from pyproject.toml,
one a line, for installing them before the package itself is built."""
import tomllib
from pathlib import Path

project = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())["project"]
for requirement in project["dependencies"] + project["optional-dependencies"]["test"]:
    print(requirement)
