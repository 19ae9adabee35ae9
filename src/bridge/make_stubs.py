"""Writes a type stub (.pyi) for each compiled module, from what the module
shows at run time: the signatures and annotations its bound functions carry,
its classes, and the names it imports. Run by the build once the modules are
built:

    python make_stubs.py --package-root DIR --out DIR dotted.name=path/to/module.so ...

The built modules are imported from their build paths, the Python layer
from the package root; the stubs go below --out at the modules' package
paths.
"""
import argparse
import collections.abc
import dataclasses
import enum
import functools
import importlib.abc
import importlib.machinery
import importlib.util
import inspect
import os
import sys
import types
import typing
from pathlib import Path

SIMPLE_DEFAULTS = (type(None), bool, int, float, str)
# The options of @dataclass and of dataclasses.field, with their usual values:
# a stub spells out only those a record changes.
DATACLASS_OPTIONS = {"init": True, "repr": True, "eq": True, "order": False, "unsafe_hash": False, "frozen": False}
FIELD_OPTIONS = {"init": True, "repr": True, "hash": None, "compare": True, "kw_only": False}


class BuiltModules(importlib.abc.MetaPathFinder):
    """Finds the just-built extension modules at their build paths."""

    def __init__(self, paths):
        self.paths = paths

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in self.paths:
            return None
        loader = importlib.machinery.ExtensionFileLoader(fullname, self.paths[fullname])
        return importlib.util.spec_from_file_location(fullname, self.paths[fullname], loader=loader)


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
        self.imports.add(f"import {module}")
        return f"{module}.{qualname}"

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

    def parameters(self, signature):
        parts, keyword_only_marked = [], False
        for parameter in signature.parameters.values():
            if parameter.kind is parameter.KEYWORD_ONLY and not keyword_only_marked:
                parts.append("*")
                keyword_only_marked = True
            text = parameter.name
            if parameter.annotation is not parameter.empty:
                text += f": {self.annotation(parameter.annotation)}"
                if parameter.default is not parameter.empty:
                    text += f" = {self.default(parameter.default)}"
            elif parameter.default is not parameter.empty:
                text += f"={self.default(parameter.default)}"
            parts.append(text)
        return ", ".join(parts)

    def function(self, name, function, indent=""):
        decorators = []
        wrapped = getattr(function, "__wrapped__", None)
        if wrapped is not None and type(function) is types.FunctionType:
            # A decorated bound function: the decorator is named, the
            # signature is the bound function's.
            decorators.append(f"@{self.qualified(asynccontextmanager_of(function))}")
            function = wrapped
        signature = inspect.signature(function)
        returns = ""
        if signature.return_annotation is not signature.empty:
            returns = f" -> {self.annotation(signature.return_annotation)}"
        keyword = "async def" if inspect.iscoroutinefunction(function) else "def"
        for decorator in decorators:
            self.lines.append(f"{indent}{decorator}")
        self.lines.append(f"{indent}{keyword} {name}({self.parameters(signature)}){returns}: ...")

    # ---- classes ----

    def enumeration(self, name, cls):
        bases = ", ".join(self.qualified(base) for base in cls.__bases__)
        self.lines.append(f"class {name}({bases}):")
        for member in cls:
            self.lines.append(f"    {member.name} = {member.value!r}")

    def record(self, name, cls):
        self.imports.add("import dataclasses")
        self.lines.append(f"@dataclasses.dataclass{self.dataclass_options(cls)}")
        self.lines.append(f"class {name}:")
        for field in dataclasses.fields(cls):
            self.lines.append(f"    {field.name}: {self.annotation(field.type)}{self.field_default(field)}")
        self.methods(cls, generated=dataclass_generated(cls))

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

    def methods(self, cls, generated=()):
        """The class's own bound functions, also those bound as a partialmethod."""
        for attribute, value in vars(cls).items():
            if attribute in generated:
                continue
            if isinstance(value, functools.partialmethod) and not value.args and not value.keywords:
                value = value.func
            if is_bound_function(value):
                self.function(attribute, value, indent="    ")

    def bound_class(self, name, cls):
        self.lines.append(f"class {name}:")
        self.lines.append("    def __init__(self) -> None: ...")
        self.methods(cls)

    # ---- the module ----

    def global_value(self, name, value):
        if isinstance(value, types.ModuleType):
            self.imports.add(f"import {value.__name__}" + ("" if name == value.__name__ else f" as {name}"))
        elif isinstance(value, typing.TypeVar):
            self.imports.add("import typing")
            self.lines.append(f'{name} = typing.TypeVar("{value.__name__}")')
        elif (inspect.isclass(value) or inspect.isroutine(value)) and getattr(value, "__module__", None) != self.module.__name__:
            self.imports.add(f"from {value.__module__} import {value.__qualname__} as {name}")
        elif value is None:
            self.imports.add("import typing")
            self.lines.append(f"{name}: typing.Any")
        else:
            self.lines.append(f"{name}: {self.qualified(type(value))}")

    def write(self):
        for name, value in vars(self.module).items():
            if name.startswith("__"):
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
        header = [f'"""Type stub of {self.module.__name__}, written at build time from the module itself."""']
        return "\n".join(header + sorted(self.imports) + [""] + self.lines) + "\n"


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package-root", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("modules", nargs="+", help="dotted.name=path")
    arguments = parser.parse_args()
    paths = dict(item.split("=", 1) for item in arguments.modules)
    sys.path.insert(0, arguments.package_root)
    sys.meta_path.insert(0, BuiltModules(paths))
    for dotted in paths:
        module = importlib.import_module(dotted)
        target = Path(arguments.out, *dotted.split(".")).with_suffix(".pyi")
        target.parent.mkdir(parents=True, exist_ok=True)
        text = Stub(module).write()
        if not target.exists() or target.read_text() != text:
            target.write_text(text)


if __name__ == "__main__":
    main()
