"""Every compiled module has a type stub, kept in the repository beside its C++
source and installed beside the module, and the kept stub is what
src/bridge/make_stubs.py writes from the installed module today (so a changed
interface cannot leave a stale stub). Whether a type checker accepts the
stubs, and whether they match the modules, mypy.stubtest checks in CI
(scripts/check-types.sh)."""
import collections.abc
import importlib
import importlib.util
import types
import typing
import uuid
from pathlib import Path

import pytest

import tavelo_sync_agent

PACKAGE = Path(tavelo_sync_agent.__file__).parent
SOURCES = Path(__file__).parents[1] / "src"


def load_stub_writer():
    path = SOURCES / "bridge" / "make_stubs.py"
    module_spec = importlib.util.spec_from_file_location("make_stubs", path)
    writer = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(writer)
    return writer


WRITER = load_stub_writer()
COMPILED = WRITER.compiled_modules()


def test_every_compiled_module_is_found():
    assert "tavelo_sync_agent.crud.feedsets" in COMPILED and len(COMPILED) >= 5
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("dotted", COMPILED)
def test_the_kept_stub_is_current_and_installed(dotted):
    kept = WRITER.stub_path(dotted, SOURCES)
    assert kept.exists(), f"no stub kept for {dotted}: run src/bridge/make_stubs.py"
    written = WRITER.Stub(importlib.import_module(dotted)).write()
    assert kept.read_text() == written, f"{kept} is stale: run src/bridge/make_stubs.py"
    installed = WRITER.stub_path(dotted, PACKAGE.parent)
    assert installed.read_text() == written


@pytest.mark.parametrize(
    "annotation",
    [typing.Dict, typing.Dict[str, int], typing.Tuple[()], tuple[()], typing.Callable[[int], str],
     typing.Callable[..., int], collections.abc.Callable[[int], str], typing.Literal["a", 1], int | None,
     typing.Optional[typing.List[uuid.UUID]], typing.Union[int, str, None], "Later"],
    ids=repr,
)
def test_an_annotation_is_written_as_python_reads_it_back(annotation):
    stub = WRITER.Stub(types.ModuleType("example"))
    text = stub.annotation(annotation)
    namespace = {}
    exec("\n".join(stub.imports), namespace)
    assert eval(text, namespace) == annotation
