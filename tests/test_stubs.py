"""Every compiled module has a type stub, kept in the repository beside its C++
source and installed beside the module, and the kept stub is what
src/bridge/make_stubs.py writes from the installed module today (so a changed
interface cannot leave a stale stub). Whether a type checker accepts the
stubs, and whether they match the modules, mypy.stubtest checks in CI
(scripts/check-types.sh)."""
import collections.abc
import importlib.util
import os
import subprocess
import sys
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


def test_the_kept_stubs_are_current(tmp_path):
    # A fresh interpreter: what a stub says depends on the modules loaded, which
    # the tests run before this one would change.
    result = subprocess.run([sys.executable, str(SOURCES / "bridge" / "make_stubs.py"), "--check"],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path,
                            env={**os.environ, "TAVELO_SHARED_DATA_DIR": str(tmp_path / "shared")})
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("dotted", COMPILED)
def test_the_kept_stub_is_installed(dotted):
    kept = WRITER.stub_path(dotted, SOURCES)
    assert WRITER.stub_path(dotted, PACKAGE.parent).read_text() == kept.read_text()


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
