"""Converter registry: its records, the lookup by name with the legacy package path, and what
its reload pass refreshes or drops."""

import dataclasses
import logging
import sys

import pytest

from registry_support import CONVERTER_GROUP, converter_source
from tavelo_sync_agent.converters import converters as converter_module
from tavelo_sync_agent.exceptions.sync import NoConvertorException

RECORD_FIELDS = ["identifier", "module_name", "module_class", "module_path", "package_name", "package_version",
                 "converter_cls"]
CURRENT = "tavelo_sync_agent_zn_converters"
LEGACY = "tavelo_client.sync.backends.filebase.converters"


@pytest.fixture
def log(caplog, converters):
    caplog.set_level(logging.INFO, logger=converters.__name__)
    return caplog


def test_record_is_a_plain_mutable_record_of_seven_fields():
    ConverterInfo = converter_module.ConverterInfo
    fields = dataclasses.fields(ConverterInfo)
    assert [field.name for field in fields] == RECORD_FIELDS
    assert all(field.default is dataclasses.MISSING and field.default_factory is dataclasses.MISSING for field in fields)
    with pytest.raises(TypeError):
        ConverterInfo(*RECORD_FIELDS[:-1])
    record = ConverterInfo(*RECORD_FIELDS)
    assert record == ConverterInfo(**{name: name for name in RECORD_FIELDS})
    assert repr(record).startswith("ConverterInfo(identifier='identifier', module_name='module_name', ")
    record.converter_cls = int
    assert record != ConverterInfo(*RECORD_FIELDS)


LAYOUTS = [
    pytest.param(
        {"tsa_cinit/__init__.py": converter_source(version="2.0")}, "tsa_cinit:CsvConverter",
        dict(identifier="tsa_cinit:CsvConverter", module_name="tsa_cinit", package_name="tsa_cinit",
             module_path="tsa_cinit", package_version="2.0"),
        id="class in a package initialiser",
    ),
    pytest.param(
        {"tsa_cmod.py": converter_source(version="0.3")}, "tsa_cmod:CsvConverter",
        dict(identifier="tsa_cmod:CsvConverter", module_name="tsa_cmod", package_name="tsa_cmod",
             module_path="tsa_cmod.py", package_version="0.3"),
        id="single module",
    ),
    pytest.param(
        {"tsa_cpkg/__init__.py": "__version__ = '4'\n", "tsa_cpkg/csv.py": converter_source(version="ignored")},
        "tsa_cpkg.csv:CsvConverter",
        dict(identifier="tsa_cpkg.csv:CsvConverter", module_name="tsa_cpkg.csv", package_name="tsa_cpkg",
             module_path="tsa_cpkg/csv.py", package_version="4"),
        id="class in a submodule",
    ),
    pytest.param(
        {"tsa_cre/__init__.py": "from tsa_cre.impl import CsvConverter\n", "tsa_cre/impl.py": converter_source()},
        "tsa_cre:CsvConverter",
        dict(identifier="tsa_cre.impl:CsvConverter", module_name="tsa_cre.impl", package_name="tsa_cre",
             module_path="tsa_cre/impl.py", package_version=None),
        id="class re-exported by its package",
    ),
    pytest.param(
        {"tsa_cns/csv.py": converter_source()}, "tsa_cns.csv:CsvConverter",
        dict(identifier="tsa_cns.csv:CsvConverter", module_name="tsa_cns.csv", package_name="tsa_cns",
             module_path="tsa_cns/csv.py", package_version=None),
        id="namespace package",
    ),
    pytest.param(
        {"tsa_cfile.py": converter_source(version="1.5") + "__file__ = ''\n"}, "tsa_cfile:CsvConverter",
        dict(identifier="tsa_cfile:CsvConverter", module_name="tsa_cfile", package_name="tsa_cfile",
             module_path=None, package_version="1.5"),
        id="module with an empty file name",
    ),
    pytest.param(
        {"tsa_cghost.py": converter_source(version="1").replace("    input_type", "    __module__ = 'tsa_ghost.mod'\n    input_type")},
        "tsa_cghost:CsvConverter",
        dict(identifier="tsa_ghost.mod:CsvConverter", module_name="tsa_ghost.mod", package_name="tsa_ghost",
             module_path=None, package_version=None),
        id="class of a module that is not loaded",
    ),
]


@pytest.mark.parametrize("files, entry_point, expected", LAYOUTS)
def test_scan_records_the_class_under_its_defining_module(converters, site_dir, files, entry_point, expected):
    site_dir.install("tsa-conv", {CONVERTER_GROUP: [entry_point]}, files)
    registry = converters.get_converters()

    record = registry[expected["identifier"]]
    if expected["module_path"] is not None:
        expected["module_path"] = site_dir.path / expected["module_path"]
    assert {name: getattr(record, name) for name in expected} == expected
    assert record.module_class == "CsvConverter"
    assert converters.get_converter(expected["identifier"]) is record.converter_cls


def test_two_entry_points_loading_one_class_make_one_entry(converters, site_dir, log):
    files = {"tsa_cre/__init__.py": "from tsa_cre.impl import CsvConverter\n", "tsa_cre/impl.py": converter_source()}
    site_dir.install("tsa-conv", {CONVERTER_GROUP: ["tsa_cre:CsvConverter", "tsa_cre.impl:CsvConverter"]}, files)
    assert list(converters.get_converters()) == ["tsa_cre.impl:CsvConverter"]
    assert log.records == []


@pytest.mark.parametrize(
    "name, found",
    [
        (f"{CURRENT}.csv:CsvConverter", True),
        (f"{LEGACY}.csv:CsvConverter", True),
        (f"x.{LEGACY}.csv:CsvConverter", False),
        (f"{CURRENT}.csv:csvconverter", False),
        (f"{LEGACY}.other:Missing", False),
    ],
)
def test_lookup_by_name_rewrites_the_legacy_package_path(converters, site_dir, scans, name, found):
    site_dir.install("tavelo-sync-agent-zn-converters", {CONVERTER_GROUP: [f"{CURRENT}.csv:CsvConverter"]},
                     {f"{CURRENT}/__init__.py": "", f"{CURRENT}/csv.py": converter_source()})
    if found:
        assert converters.get_converter(name) is sys.modules[f"{CURRENT}.csv"].CsvConverter
        assert scans == [CONVERTER_GROUP]
        return
    for _ in range(2):
        with pytest.raises(NoConvertorException) as raised:
            converters.get_converter(converter_name=name)
        rewritten = CURRENT + name[len(LEGACY):] if name.startswith(LEGACY) else name
        assert raised.value.args == (f"Converter {rewritten} not found",)
    assert scans == [CONVERTER_GROUP] * 3


@pytest.mark.parametrize("form, found", [("site-packages", True), ("editable", False)])
def test_converter_installed_after_the_first_scan_without_repair_of_editable_installs(
    converters, site_dir, log, form, found
):
    assert converters.get_converters() == {}
    entry_points = {CONVERTER_GROUP: ["tsa_late:CsvConverter"]}
    files = {"tsa_late.py": converter_source()}
    if form == "site-packages":
        site_dir.install("tsa-late", entry_points, files)
    else:
        site_dir.install_editable("tsa-late", entry_points, files, "path")

    if found:
        assert converters.get_converter("tsa_late:CsvConverter").input_type == ".csv"
        assert log.records == []
        return
    with pytest.raises(NoConvertorException):
        converters.get_converter("tsa_late:CsvConverter")
    assert [(r.levelno, r.msg, r.args) for r in log.records] == [
        (logging.ERROR, "Error loading converter %s", ("tsa_late:CsvConverter",))
    ]


# ---- the reload pass ------------------------------------------------------

PACKAGE = "tsa_cpkg"
MODULE = "tsa_cpkg.csv"
KEY = "tsa_cpkg.csv:CsvConverter"


@pytest.fixture
def registered(converters, site_dir):
    site_dir.install("tsa-cpkg", {CONVERTER_GROUP: [f"{MODULE}:CsvConverter"]},
                     {f"{PACKAGE}/__init__.py": "__version__ = '1.0'\n", f"{PACKAGE}/csv.py": converter_source()})
    return converters.get_converters()[KEY]


def module_now(text):
    def change(site_dir):
        site_dir.write(f"{PACKAGE}/__init__.py", "__version__ = '1.1'\n")
        site_dir.write(f"{PACKAGE}/csv.py", text)

    return change


def package_removed(site_dir):
    site_dir.remove(PACKAGE)


@pytest.mark.parametrize(
    "change, message, args, error, outcome",
    [
        pytest.param(module_now(converter_source("Renamed") + "del CsvConverter\n"),
                     f"Converter class CsvConverter removed from module {MODULE}. Removing converter.", (), None,
                     "dropped", id="class removed"),
        pytest.param(package_removed, "Package %s not found during reload.", (PACKAGE,), None, "dropped",
                     id="package uninstalled"),
        pytest.param(module_now("import tsa_no_such_module\n"), f"Could not reload converter module: {MODULE}", (),
                     ModuleNotFoundError, "kept", id="class module imports what is gone"),
        pytest.param(module_now("raise RuntimeError('half-edited')\n"),
                     f"Could not reload converter module: {MODULE}", (), RuntimeError, "kept",
                     id="class module raises"),
        pytest.param(module_now("CsvConverter = 5\n"), None, None, None, "replaced by 5",
                     id="attribute no longer a class"),
        pytest.param(module_now(converter_source() + "EDITED = True\n"), None, None, None, "refreshed",
                     id="class edited"),
    ],
)
def test_reload_pass_drops_a_vanished_converter_and_keeps_a_failing_one(
    converters, site_dir, registered, log, change, message, args, error, outcome
):
    before = registered.converter_cls
    change(site_dir)

    registry = converters.get_converters(reload=True)
    warnings = [(r.levelno, r.msg, r.args, r.exc_info[0] if r.exc_info else None) for r in log.records]
    assert warnings == ([(logging.WARNING, message, args, error)] if message else [])
    if outcome == "dropped":
        assert KEY not in registry
        return
    assert registry[KEY] is registered
    # The package step ran before the class step failed or succeeded.
    assert registered.package_version == "1.1"
    expected_class = {"kept": before, "replaced by 5": 5}.get(outcome)
    if outcome == "refreshed":
        expected_class = sys.modules[MODULE].CsvConverter
        assert expected_class is not before
    assert registered.converter_cls is expected_class

