"""Every compiled module has an installed type stub, and what the stub
declares is what the module does at run time: for each of its functions and
methods, the same kind (coroutine or not) and the same signature, names,
defaults and annotations included."""
import collections.abc
import importlib
import importlib.util
import inspect
import types
import typing
import uuid
from pathlib import Path

import pytest

import tavelo_sync_agent

PACKAGE = Path(tavelo_sync_agent.__file__).parent
COMPILED = sorted(
    ".".join(("tavelo_sync_agent", *path.relative_to(PACKAGE).parts[:-1], path.name.split(".")[0]))
    for path in PACKAGE.rglob("*.so")
)


def stub_namespace(dotted):
    stub = PACKAGE.joinpath(*dotted.split(".")[1:]).with_suffix(".pyi")
    namespace = {"__name__": dotted}
    exec(compile(stub.read_text(), str(stub), "exec"), namespace)
    return namespace


def own_functions(module):
    """(qualified name, function) for the module's functions and its classes' methods."""
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(value):
            for attribute, member in vars(value).items():
                if inspect.isfunction(member) or type(member).__name__ == "cpp_function":
                    yield f"{name}.{attribute}", member
        elif callable(value) and hasattr(value, "__code__"):
            yield name, value


def lookup(namespace, qualified):
    head, _, rest = qualified.partition(".")
    value = namespace[head]
    return getattr(value, rest) if rest else value


def test_every_compiled_module_is_found():
    assert "tavelo_sync_agent.crud.feedsets" in COMPILED and len(COMPILED) >= 5
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("dotted", COMPILED)
def test_the_stub_declares_what_the_module_does(dotted):
    module = importlib.import_module(dotted)
    namespace = stub_namespace(dotted)
    functions = dict(own_functions(module))
    assert functions
    for qualified, function in functions.items():
        declared = lookup(namespace, qualified)
        assert str(inspect.signature(declared)) == str(inspect.signature(function)), qualified
        assert inspect.iscoroutinefunction(declared) == inspect.iscoroutinefunction(function), qualified
        assert (function.__annotations__ == {}) == (declared.__annotations__ == {}), qualified


def load_stub_writer():
    path = Path(__file__).parents[1] / "src" / "bridge" / "make_stubs.py"
    module_spec = importlib.util.spec_from_file_location("make_stubs", path)
    writer = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(writer)
    return writer


@pytest.mark.parametrize(
    "annotation",
    [typing.Dict, typing.Dict[str, int], typing.Tuple[()], tuple[()], typing.Callable[[int], str],
     typing.Callable[..., int], collections.abc.Callable[[int], str], typing.Literal["a", 1], int | None,
     typing.Optional[typing.List[uuid.UUID]], typing.Union[int, str, None], "Later"],
    ids=repr,
)
def test_an_annotation_is_written_as_python_reads_it_back(annotation):
    stub = load_stub_writer().Stub(types.ModuleType("example"))
    text = stub.annotation(annotation)
    namespace = {}
    exec("\n".join(stub.imports), namespace)
    assert eval(text, namespace) == annotation
