"""Converter scaffold: naming rules and the three texts, against the same work in plain Python.

Run: .venv/bin/python bench/plugforge_bench.py
"""

import re
import timeit

from _command_line import command_line
from tavelo_sync_agent.CLI import plugforge

IDENTIFIERS = ["zn", "csv-to-hdf5", " CSV to..HDF5!", "naïve-netcdf4-reader", "a" * 60 + "-b" * 20]
DEPENDENCIES = ["numpy>=1.20", 'pandas; python_version >= "3.9"', "xarray>=2024.1", "h5netcdf"]

ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
ESCAPES.update({chr(c): f"\\u{c:04X}" for c in [*range(0x20), 0x7F] if chr(c) not in ESCAPES})
ESCAPE_TABLE = str.maketrans(ESCAPES)
BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")


def quoted(value):
    return '"' + value.translate(ESCAPE_TABLE) + '"'


def sanitised(platform, joiner):
    return re.sub(r"[^A-Za-z0-9]+", joiner, platform).strip(joiner).lower()


def camel_case(platform):
    return "".join(piece[0].upper() + piece[1:] for piece in re.split(r"[^A-Za-z0-9]", platform) if piece)


def pyproject(dist_name, import_pkg, entry_point_name, converter_class_name, dependencies):
    if dependencies:
        block = "[\n" + ",\n".join(f"        {quoted(d)}" for d in dependencies) + "\n    ]"
    else:
        block = "[]"
    key = entry_point_name if BARE_KEY.fullmatch(entry_point_name) else quoted(entry_point_name)
    return (f"[project]\nname = {quoted(dist_name.replace('-', '_'))}\ndependencies = {block}\n"
            f'dynamic = ["version"]\n\n[project.entry-points."tavelo_sync_agent.converters"]\n'
            f"{key} = {quoted(import_pkg + ':' + converter_class_name)}\n\n[tool.setuptools.dynamic]\n"
            f"version = {{attr = {quoted(import_pkg + '.__version__')}}}")


def init(converter_class_name, module_prefix, version):
    return (f"from .{module_prefix}_converter import {converter_class_name}\n\n"
            f"__all__ = [{quoted(converter_class_name)}]\n__version__ = {quoted(version)}\n")


def python_run(platform):
    prefix = sanitised(platform, "_")
    class_name = (camel_case(platform) or "Custom") + "Converter"
    pkg = f"tavelo_sync_agent_{prefix}_converters"
    dist = f"tavelo-sync-agent-{sanitised(platform, '-')}-converters"
    return pyproject(dist, pkg, prefix, class_name, DEPENDENCIES), init(class_name, prefix, "0.0.1")


def agent_run(platform):
    prefix = plugforge.to_import_pkg_name(platform)[len("tavelo_sync_agent_"):-len("_converters")]
    class_name = (plugforge.to_camel_case(platform) or "Custom") + "Converter"
    pkg = plugforge.to_import_pkg_name(platform)
    dist = plugforge.to_distribution_dir_name(platform)
    return (plugforge.generate_pyproject(dist_name=dist, import_pkg=pkg, entry_point_name=prefix,
                                         converter_class_name=class_name, dependencies=DEPENDENCIES),
            plugforge.generate_init(class_name, prefix, version="0.0.1"))


def measure(run):
    def work():
        for identifier in IDENTIFIERS:
            run(identifier)

    return min(timeit.repeat(work, number=2000, repeat=5))


def main():
    command_line(__doc__).parse_args()
    for identifier in IDENTIFIERS:
        assert agent_run(identifier) == python_run(identifier), identifier
    agent, python = measure(agent_run), measure(python_run)
    print(f"names and texts, {len(IDENTIFIERS)} identifiers x 2000: agent {agent:.3f} s, "
          f"plain Python {python:.3f} s, ratio {python / agent:.2f}x")


if __name__ == "__main__":
    main()
