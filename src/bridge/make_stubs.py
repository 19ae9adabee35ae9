"""Writes the type stub (.pyi) of each compiled module of the installed
package, from what the module shows at run time: the signatures and
annotations its bound functions carry, its classes, and the names it
imports. The stubs are kept in the repository beside the C++ source of their
module (src/tavelo_sync_agent/crud/feedsets.pyi beside feedsets.cpp) and
installed from there, so that a build never has to import what it built (a
cross-build cannot). After changing a module's interface, install the
package and run

    .venv/bin/python src/bridge/make_stubs.py

tests/test_stubs.py fails while a kept stub differs from what this writes
(`--check`).
"""
import argparse
import dataclasses
import enum
import functools
import importlib
import importlib.machinery
import inspect
import sys
import types
import typing
from pathlib import Path

PACKAGE = "tavelo_sync_agent"
SOURCES = Path(__file__).resolve().parents[1]
SIMPLE_DEFAULTS = (type(None), bool, int, float, str)
# The options of @dataclass and of dataclasses.field, with their usual values:
# a stub spells out only those a record changes.
DATACLASS_OPTIONS = {"init": True, "repr": True, "eq": True, "order": False, "unsafe_hash": False, "frozen": False}
FIELD_OPTIONS = {"init": True, "repr": True, "hash": None, "compare": True, "kw_only": False}


class Stub:
    """The text of one module's stub and the imports it needs."""

    def __init__(self, module):
        self.module = module
        self.imports = set()
        self.lines = []

    # ---- annotations ----

    def qualified(self, obj):
        module, qualname = obj.__module__, obj.__qualname__
        if module == "builtins":
            return qualname
        if module == self.module.__name__:
            return qualname
        bound = self.bound_name(obj)
        if bound is not None:
            # The module imports it by name: the stub imports that name, and
            # an `import` of its module could clash with it (`datetime`).
            return bound
        if module == "pathlib":
            # The concrete class depends on the platform; Path is what it is.
            module, qualname = "pathlib", "Path"
        self.imports.add(f"import {module}")
        return f"{module}.{qualname}"

    def bound_name(self, obj):
        for name, value in vars(self.module).items():
            if value is obj and not name.startswith("__"):
                return name
        return None

    def annotation(self, ann):
        if ann is None or ann is type(None):
            return "None"
        if ann is Ellipsis:
            return "..."
        if isinstance(ann, str):
            # A forward reference stays one, quoted as the module wrote it.
            return repr(ann)
        if isinstance(ann, list):
            # The parameter list of a Callable.
            return f"[{', '.join(self.annotation(a) for a in ann)}]"
        if isinstance(ann, typing.TypeVar):
            return ann.__name__
        if ann is typing.Any:
            self.imports.add("import typing")
            return "typing.Any"
        origin, args = typing.get_origin(ann), typing.get_args(ann)
        if origin is typing.Union:
            self.imports.add("import typing")
            members = [a for a in args if a is not type(None)]
            if len(members) == 1 and len(args) == 2:
                return f"typing.Optional[{self.annotation(members[0])}]"
            return f"typing.Union[{', '.join(self.annotation(a) for a in args)}]"
        if origin is types.UnionType:
            return " | ".join(self.annotation(a) for a in args)
        if origin is typing.Literal:
            self.imports.add("import typing")
            return f"typing.Literal[{', '.join(repr(a) for a in args)}]"
        if origin is not None:
            return self.generic(ann, origin, args)
        if isinstance(ann, type):
            return self.qualified(ann)
        raise TypeError(f"cannot write annotation {ann!r} of {self.module.__name__}")

    def generic(self, ann, origin, args):
        if isinstance(ann, types.GenericAlias):
            head = self.qualified(origin)
        else:
            self.imports.add("import typing")
            head = f"typing.{ann._name}"
        if getattr(ann, "__args__", None) is None:
            # Unsubscripted, as `typing.Dict` is.
            return head
        if not args:
            return f"{head}[()]"
        return f"{head}[{', '.join(self.annotation(a) for a in args)}]"

    # ---- signatures ----

    def default(self, value):
        return repr(value) if isinstance(value, SIMPLE_DEFAULTS) else "..."

    def parameters(self, signature, method):
        """A parameter the module leaves unannotated accepts anything, as in
        Python: the stub says typing.Any, so that a strictly checked caller
        sees a typed function. The receiver of a method stays bare."""
        parts, keyword_only_marked = [], False
        for index, parameter in enumerate(signature.parameters.values()):
            if parameter.kind is parameter.KEYWORD_ONLY and not keyword_only_marked:
                parts.append("*")
                keyword_only_marked = True
            prefix = {parameter.VAR_POSITIONAL: "*", parameter.VAR_KEYWORD: "**"}.get(parameter.kind, "")
            text = prefix + parameter.name
            if parameter.annotation is not parameter.empty:
                text += f": {self.annotation(parameter.annotation)}"
            elif not (method and index == 0):
                text += f": {self.annotation(typing.Any)}"
            if parameter.default is not parameter.empty:
                text += f" = {self.default(parameter.default)}"
            parts.append(text)
        return ", ".join(parts)

    def returns(self, name, signature):
        if signature.return_annotation is not signature.empty:
            return self.annotation(signature.return_annotation)
        return "None" if name == "__init__" else self.annotation(typing.Any)

    def function(self, name, function, indent="", static=False):
        decorators = ["@staticmethod"] if static else []
        wrapped = getattr(function, "__wrapped__", None)
        if wrapped is not None and type(function) is types.FunctionType:
            # A decorated bound function: the decorator is named, the
            # signature is the bound function's.
            decorators.append(f"@{self.qualified(asynccontextmanager_of(function))}")
            function = wrapped
        signature = inspect.signature(function)
        method = bool(indent) and not static
        keyword = "async def" if inspect.iscoroutinefunction(function) else "def"
        for decorator in decorators:
            self.lines.append(f"{indent}{decorator}")
        head = f"{indent}{keyword} {name}({self.parameters(signature, method)}) -> {self.returns(name, signature)}:"
        self.body(head, own_doc(function), indent)

    def body(self, head, doc, indent):
        """A definition's line, with its docstring where the module gives one."""
        if doc is None:
            self.lines.append(f"{head} ...")
            return
        self.lines.append(head)
        self.lines.append(f"{indent}    {docstring(doc, indent + '    ')}")

    # ---- classes ----

    def enumeration(self, name, cls):
        bases = ", ".join(self.qualified(base) for base in cls.__bases__)
        self.lines.append(f"class {name}({bases}):")
        self.class_doc(cls)
        for member in cls:
            self.lines.append(f"    {member.name} = {member.value!r}")

    def record(self, name, cls):
        self.imports.add("import dataclasses")
        self.lines.append(f"@dataclasses.dataclass{self.dataclass_options(cls)}")
        self.lines.append(f"class {name}:")
        self.class_doc(cls)
        for field in dataclasses.fields(cls):
            self.lines.append(f"    {field.name}: {self.annotation(field.type)}{self.field_default(field)}")
        fields = {field.name for field in dataclasses.fields(cls)}
        self.methods(cls, generated=dataclass_generated(cls) | fields)
        post_init = vars(cls).get("__post_init__")
        if isinstance(post_init, functools.partialmethod) and not is_bound_function(post_init.func):
            # A C++ post-init, bound without a Python signature: @dataclass
            # calls it with the instance alone.
            self.lines.append("    def __post_init__(self) -> None: ...")

    def dataclass_options(self, cls):
        params = cls.__dataclass_params__
        options = [f"{option}={getattr(params, option)!r}" for option, usual in DATACLASS_OPTIONS.items()
                   if getattr(params, option) != usual]
        return f"({', '.join(options)})" if options else ""

    def field_default(self, field):
        """The part after the field's annotation: its default, or the
        dataclasses.field(...) that carries a factory or non-usual options."""
        options = []
        if field.default is not dataclasses.MISSING:
            options.append(f"default={self.default(field.default)}")
        if field.default_factory is not dataclasses.MISSING:
            options.append(f"default_factory={self.factory(field.default_factory)}")
        options += [f"{option}={getattr(field, option)!r}" for option, usual in FIELD_OPTIONS.items()
                    if getattr(field, option) != usual]
        if not options:
            return ""
        if len(options) == 1 and field.default is not dataclasses.MISSING:
            return f" = {self.default(field.default)}"
        return f" = dataclasses.field({', '.join(options)})"

    def factory(self, factory):
        if (inspect.isclass(factory) or inspect.isroutine(factory)) and hasattr(factory, "__qualname__"):
            return self.qualified(factory)
        return "..."

    def class_doc(self, cls):
        doc = own_doc(cls)
        if doc is not None and not (dataclasses.is_dataclass(cls) and doc.startswith(f"{cls.__name__}(")):
            self.lines.append(f"    {docstring(doc, '    ')}")

    def methods(self, cls, generated=()):
        """The class's own bound functions (also those bound as a partialmethod
        or a staticmethod) and constants."""
        for attribute, value in vars(cls).items():
            if attribute in generated:
                continue
            if isinstance(value, functools.partialmethod) and not value.args and not value.keywords:
                value = value.func
            if is_bound_function(value):
                self.function(attribute, value, indent="    ")
            elif isinstance(value, staticmethod) and is_bound_function(value.__func__):
                self.function(attribute, value.__func__, indent="    ", static=True)
            elif isinstance(value, SIMPLE_DEFAULTS) and not attribute.startswith("__"):
                self.lines.append(f"    {attribute}: {self.annotation(type(value))}")

    def bound_class(self, name, cls):
        bases = [self.qualified(base) for base in cls.__bases__ if base is not object]
        if type(cls).__name__ == "nb_type":
            # A nanobind class has an instance layout of its own.
            self.imports.add("import typing_extensions")
            self.lines.append("@typing_extensions.disjoint_base")
        self.lines.append(f"class {name}({', '.join(bases)}):" if bases else f"class {name}:")
        self.class_doc(cls)
        if type(vars(cls).get("__init__")).__name__ == "nb_method":
            # A constructor bound with nanobind (nb::init<>()): no arguments.
            self.lines.append("    def __init__(self) -> None: ...")
        self.methods(cls)
        if self.lines[-1] == f"class {name}:":
            self.lines.append("    pass")

    # ---- the module ----

    def global_value(self, name, value):
        if isinstance(value, types.ModuleType):
            self.imports.add(f"import {value.__name__}" + ("" if name == value.__name__ else f" as {name}"))
        elif isinstance(value, typing.TypeVar):
            self.imports.add("import typing")
            self.lines.append(f'{name} = typing.TypeVar("{value.__name__}")')
        elif (inspect.isclass(value) or inspect.isroutine(value)) and getattr(value, "__module__", None) != self.module.__name__:
            if value.__qualname__ == name and is_public(value.__module__):
                self.imports.add(f"from {value.__module__} import {name} as {name}")
            elif source := imported_from(name, value, self.module):
                self.imports.add(f"from {source} import {name} as {name}")
            else:
                self.imports.add(f"from {value.__module__} import {value.__qualname__} as {name}")
        elif not isinstance(value, SIMPLE_DEFAULTS) and (source := imported_from(name, value, self.module)):
            self.imports.add(f"from {source} import {name} as {name}")
        elif value is None:
            self.imports.add("import typing")
            self.lines.append(f"{name}: typing.Any")
        else:
            self.lines.append(f"{name}: {self.qualified(type(value))}")

    def write(self):
        for name, value in vars(self.module).items():
            if name.startswith("_"):
                # The stub declares the module's public names.
                continue
            own = getattr(value, "__module__", None) == self.module.__name__
            if own and (is_bound_function(value) or is_decorated_bound_function(value)):
                self.function(name, value)
            elif inspect.isclass(value) and value.__module__ == self.module.__name__:
                if issubclass(value, enum.Enum):
                    self.enumeration(name, value)
                elif dataclasses.is_dataclass(value):
                    self.record(name, value)
                else:
                    self.bound_class(name, value)
            else:
                self.global_value(name, value)
        doc = own_doc(self.module) or f"Type stub of {self.module.__name__}, written from the built module."
        header = [docstring(doc, ""), "# Written by src/bridge/make_stubs.py; edit the module, not this file."]
        return "\n".join(header + sorted(self.imports) + [""] + self.lines) + "\n"


def own_doc(obj):
    doc = vars(obj).get("__doc__") if hasattr(obj, "__dict__") else getattr(obj, "__doc__", None)
    return doc if isinstance(doc, str) and doc.strip() else None


def docstring(doc, indent):
    lines = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"').splitlines()
    return '"""' + f"\n{indent}".join(lines).replace(f"\n{indent}\n", "\n\n") + '"""'


def imported_from(name, value, module):
    """A public module that holds `value` under the name `module` gives it:
    where a singleton such as crud_parcelings or a typing alias such as List
    comes from, or where a class such as watchdog's Observer is offered under
    that name. Its own module first, else the shortest name, so that the
    answer does not depend on the order things were imported in. Another
    compiled module that imported it too is no source (two would import it
    from each other)."""
    homes = (getattr(value, "__module__", None), getattr(type(value), "__module__", None))
    candidates = [other for other, loaded in list(sys.modules.items())
                  if other != module.__name__ and is_public(other) and loaded is not None
                  and getattr(loaded, "__dict__", {}).get(name, None) is value
                  and (other in homes or not is_compiled(loaded))]
    for preferred in homes:
        if preferred in candidates:
            return preferred
    return min(candidates, key=lambda other: (other.count("."), other), default=None)


def is_compiled(module):
    return str(getattr(module, "__file__", None)).endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def is_public(module_name):
    return not any(part.startswith("_") for part in module_name.split("."))


def dataclass_generated(cls):
    """The methods @dataclass writes, which the stub's own @dataclass writes again."""
    return {name for name, value in vars(cls).items()
            if inspect.isfunction(value) and value.__qualname__ == f"{cls.__qualname__}.{name}"
            and value.__module__ != cls.__module__}


def is_bound_function(value):
    return type(value).__name__ == "cpp_function" and hasattr(value, "__code__")


def is_decorated_bound_function(value):
    wrapped = getattr(value, "__wrapped__", None)
    return type(value) is types.FunctionType and wrapped is not None and is_bound_function(wrapped)


def asynccontextmanager_of(function):
    # The one decorator the modules apply: the wrapper it makes names it.
    import contextlib

    if function.__code__ is contextlib.asynccontextmanager(lambda: None).__code__:
        return contextlib.asynccontextmanager
    raise TypeError(f"cannot name the decorator of {function!r}")


def compiled_modules():
    """The dotted names of the installed package's extension modules."""
    package = importlib.import_module(PACKAGE)
    root = Path(package.__file__).parent
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    return sorted(".".join((PACKAGE, *path.relative_to(root).parent.parts, path.name.split(".")[0]))
                  for path in root.rglob("*") if path.name.endswith(suffixes))


def stub_path(dotted, root=SOURCES):
    return Path(root, *dotted.split(".")).with_suffix(".pyi")


def main():
    parser = argparse.ArgumentParser(description="Writes the kept type stubs from the installed modules.")
    parser.add_argument("--out", default=str(SOURCES), help="folder holding the package's sources (default: src)")
    parser.add_argument("--check", action="store_true", help="write nothing; list the stale stubs, exit 1 if any")
    arguments = parser.parse_args()
    # Every module loaded before any stub is written: where a stub says a name comes
    # from depends on the modules loaded, so each run must see the same ones.
    modules = [importlib.import_module(dotted) for dotted in compiled_modules()]
    stale = []
    for module in modules:
        text = Stub(module).write()
        target = stub_path(module.__name__, arguments.out)
        if target.exists() and target.read_text() == text:
            continue
        stale.append(module.__name__)
        if not arguments.check:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
            print(f"wrote {target}")
    if arguments.check and stale:
        print("stale or missing stubs (run src/bridge/make_stubs.py):", *stale)
        sys.exit(1)


if __name__ == "__main__":
    main()
