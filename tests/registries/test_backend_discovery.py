"""Backend registry: what a scan records, what it skips and prunes, and what a reload pass
refreshes or drops."""

import importlib.metadata
import logging
import sys

import pytest

from registry_support import (
    BACKEND_GROUP,
    PathlessDistribution,
    PathlessFinder,
    backend_source,
    config_source,
)

ERROR_LOADING = "Error loading sync agent %s"
NOT_A_SYNC_SOURCE = "Entry point %s does not export a SyncSource class: %r"


def log_of(caplog, level=logging.INFO):
    return [(r.levelno, r.msg, r.args) for r in caplog.records if r.levelno >= level]


@pytest.fixture
def log(caplog, backends):
    caplog.set_level(logging.INFO, logger=backends.__name__)
    return caplog


# ---- what a scan records --------------------------------------------------

LAYOUTS = [
    pytest.param(
        {"tsa_pkg/__init__.py": backend_source(name="Package", version="3.1")},
        "tsa_pkg:Backend",
        dict(identifier="tsa_pkg", sync_module_name="tsa_pkg", config_module_name="tsa_pkg",
             package_name="tsa_pkg", package_path="tsa_pkg", package_version="3.1"),
        id="package with initialiser",
    ),
    pytest.param(
        {"tsa_single.py": backend_source(name="Single", version="0.5")},
        "tsa_single:Backend",
        dict(identifier="tsa_single", sync_module_name="tsa_single", config_module_name="tsa_single",
             package_name="tsa_single", package_path="tsa_single.py", package_version="0.5"),
        id="single module",
    ),
    pytest.param(
        {"tsa_ns/backend.py": backend_source(name="Namespace", version="7")},
        "tsa_ns.backend:Backend",
        dict(identifier="tsa_ns.backend", sync_module_name="tsa_ns.backend", config_module_name="tsa_ns.backend",
             package_name="tsa_ns", package_path=None, package_version=None),
        id="namespace package",
    ),
    pytest.param(
        {"tsa_sub/__init__.py": "", "tsa_sub/sync.py": backend_source(name="Sub", version="9")},
        "tsa_sub.sync:Backend",
        dict(identifier="tsa_sub.sync", sync_module_name="tsa_sub.sync", config_module_name="tsa_sub.sync",
             package_name="tsa_sub", package_path="tsa_sub", package_version=None),
        id="package without version",
    ),
    pytest.param(
        {
            "tsa_re/__init__.py": "__version__ = '2.0'\nfrom tsa_re.impl import Backend\n",
            "tsa_re/impl.py": backend_source(name="Re-exported", config_module="tsa_re.conf"),
            "tsa_re/conf.py": config_source(),
        },
        "tsa_re:Backend",
        dict(identifier="tsa_re", sync_module_name="tsa_re.impl", config_module_name="tsa_re.conf",
             package_name="tsa_re", package_path="tsa_re", package_version="2.0"),
        id="class re-exported by its package",
    ),
]


@pytest.mark.parametrize("files, entry_point, expected", LAYOUTS)
def test_scan_records_the_class_and_its_package(backends, site_dir, files, entry_point, expected):
    site_dir.install("tsa-plugin", {BACKEND_GROUP: [entry_point]}, files)
    registry = backends.get_sync_backends()

    record = registry[expected["identifier"]]
    sync_class = getattr(sys.modules[expected["sync_module_name"]], "Backend")
    if expected["package_path"] is not None:
        expected["package_path"] = site_dir.path / expected["package_path"]
    assert {name: getattr(record, name) for name in expected} == expected
    assert (record.sync_module_class, record.config_module_class) == ("Backend", "Config")
    assert record.sync_class is sync_class
    assert record.config_class is sync_class.config_data_class
    assert record.backend_name == sync_class.sync_agent_name


@pytest.mark.parametrize("first, second", [("Backend", "Other"), ("Other", "Backend")])
def test_first_of_two_entry_points_with_one_module_path_is_registered(backends, site_dir, log, first, second):
    source = backend_source("Backend", "First class") + backend_source("Other", "Second class")
    site_dir.install("tsa-dup", {BACKEND_GROUP: [f"tsa_dup:{first}", f"tsa_dup:{second}"]}, {"tsa_dup.py": source})

    registry = backends.get_sync_backends()
    assert list(registry) == ["tsa_dup"]
    assert registry["tsa_dup"].sync_module_class == first
    assert log_of(log) == []


# ---- entry points the scan skips ------------------------------------------


def install_broken(source):
    def install(site_dir):
        site_dir.install("tsa-broken", {BACKEND_GROUP: ["tsa_broken:Backend"]}, {"tsa_broken.py": source})
        return "tsa_broken:Backend"

    return install


def install_missing_module(site_dir):
    site_dir.install("tsa-broken", {BACKEND_GROUP: ["tsa_nowhere:Backend"]})
    return "tsa_nowhere:Backend"


def install_pathless(detached):
    def install(site_dir):
        finder = PathlessFinder(PathlessDistribution("tsa-pathless", {BACKEND_GROUP: ["tsa_nowhere:Backend"]}, detached))
        sys.meta_path.append(finder)
        return "tsa_nowhere:Backend"

    return install


@pytest.mark.parametrize(
    "install, message, error, repaired",
    [
        pytest.param(install_broken("class Backend:\n    pass\n"), NOT_A_SYNC_SOURCE, None, False, id="plain class"),
        pytest.param(install_broken("Backend = 42\n"), ERROR_LOADING, TypeError, False, id="not a class"),
        pytest.param(install_broken("raise RuntimeError('broken plug-in')\n"), ERROR_LOADING, RuntimeError, False,
                     id="import raises"),
        pytest.param(install_broken(backend_source() + "del Backend\n"), ERROR_LOADING, AttributeError, False,
                     id="attribute missing"),
        pytest.param(install_broken(backend_source() + "del Backend.config_data_class\n"), ERROR_LOADING,
                     AttributeError, False, id="no config class"),
        pytest.param(install_broken(backend_source() + "del Backend.sync_agent_name\n"), ERROR_LOADING,
                     AttributeError, False, id="no backend name"),
        pytest.param(install_missing_module, ERROR_LOADING, ModuleNotFoundError, True,
                     id="module missing after repair"),
        pytest.param(install_pathless(False), ERROR_LOADING, ModuleNotFoundError, False,
                     id="distribution without path"),
        pytest.param(install_pathless(True), ERROR_LOADING, ModuleNotFoundError, False,
                     id="entry point without distribution"),
    ],
)
def test_scan_skips_a_broken_entry_point_and_goes_on(backends, site_dir, log, install, message, error, repaired):
    site_dir.install("tsa-good", {BACKEND_GROUP: ["tsa_good:Backend"]}, {"tsa_good.py": backend_source()})
    label = install(site_dir)

    registry = backends.get_sync_backends()
    assert list(registry) == ["tsa_good"]

    (failure,) = [r for r in log.records if r.levelno == logging.ERROR]
    assert (failure.msg, failure.args[0]) == (message, label)
    if message == NOT_A_SYNC_SOURCE:
        assert failure.args[1] is sys.modules["tsa_broken"].Backend
        assert failure.exc_info is None
    else:
        assert failure.exc_info[0] is error
    repairs = [r.args for r in log.records if r.levelno == logging.INFO]
    assert repairs == ([(str(site_dir.path),)] if repaired else [])


def test_a_repair_that_fails_again_keeps_the_first_error_as_context(backends, site_dir, log):
    label = install_missing_module(site_dir)
    backends.get_sync_backends()
    (failure,) = [r for r in log.records if r.levelno == logging.ERROR]
    assert failure.args == (label,)
    second = failure.exc_info[1]
    assert isinstance(second, ModuleNotFoundError)
    assert isinstance(second.__context__, ModuleNotFoundError)
    assert second.__context__ is not second


@pytest.mark.parametrize(
    "entry_points, logged",
    [
        pytest.param(None, None, id="distribution uninstalled"),
        pytest.param(["tsa_gone:Plain"], NOT_A_SYNC_SOURCE, id="entry point names a plain class"),
        pytest.param(["tsa_gone:Missing"], ERROR_LOADING, id="entry point no longer loads"),
    ],
)
def test_rescan_prunes_backends_it_no_longer_finds(backends, site_dir, log, entry_points, logged):
    source = backend_source() + "class Plain:\n    pass\n"
    info = site_dir.install("tsa-gone", {BACKEND_GROUP: ["tsa_gone:Backend"]}, {"tsa_gone.py": source})
    site_dir.install("tsa-stays", {BACKEND_GROUP: ["tsa_stays:Backend"]}, {"tsa_stays.py": backend_source()})
    registry = backends.get_sync_backends()
    assert sorted(registry) == ["tsa_gone", "tsa_stays"]

    if entry_points is None:
        site_dir.uninstall(info)
    else:
        site_dir.set_entry_points(info, {BACKEND_GROUP: entry_points})
    assert backends.get_sync_backends(scan=True) is registry
    assert list(registry) == ["tsa_stays"]
    assert [msg for _, msg, _ in log_of(log, logging.WARNING)] == ([logged] if logged else [])


def test_scan_leaves_a_known_record_untouched(backends, site_dir):
    site_dir.install("tsa-known", {BACKEND_GROUP: ["tsa_known:Backend"]}, {"tsa_known.py": backend_source()})
    record = backends.get_sync_backends()["tsa_known"]
    del sys.modules["tsa_known"]  # the next load builds a new class object

    backends.get_sync_backends(scan=True)
    assert backends.SYNC_BACKENDS["tsa_known"] is record
    assert record.sync_class is not sys.modules["tsa_known"].Backend


# ---- the reload pass ------------------------------------------------------

PLUGIN = "tsa_plug"
SYNC_MODULE = "tsa_plug.sync"
CONFIG_MODULE = "tsa_plug.config"


@pytest.fixture
def plugin(backends, site_dir):
    """A registered backend whose package, sync class and configuration class live in three modules."""
    site_dir.install(
        "tsa-plug",
        {BACKEND_GROUP: [f"{SYNC_MODULE}:Backend"]},
        {
            f"{PLUGIN}/__init__.py": "__version__ = '1.0'\n",
            f"{PLUGIN}/sync.py": backend_source(name="Plug", config_module=CONFIG_MODULE),
            f"{PLUGIN}/config.py": config_source(),
        },
    )
    return backends.get_sync_backends()[SYNC_MODULE]


def edit(relative, text):
    return lambda site_dir: site_dir.write(relative, text)


def delete(relative):
    return lambda site_dir: site_dir.remove(relative)


RELOAD_CASES = [
    pytest.param(
        edit(f"{PLUGIN}/sync.py", backend_source("Renamed", config_module=CONFIG_MODULE) + "del Backend\n"),
        "SyncSource class %s removed from module %s. Removing backend.", ("Backend", SYNC_MODULE), None, True,
        id="sync class removed",
    ),
    pytest.param(
        edit(f"{PLUGIN}/sync.py", "class Backend:\n    sync_agent_name = 'Plain'\n"),
        "Reloaded class %s in %s is no longer a valid SyncSource.", ("Backend", SYNC_MODULE), None, True,
        id="sync class no longer derived",
    ),
    pytest.param(
        delete(f"{PLUGIN}/sync.py"),
        "Module %s not found during reload.", (SYNC_MODULE,), None, True,
        id="sync module gone",
    ),
    pytest.param(
        edit(f"{PLUGIN}/config.py", config_source("Other") + "del Config\n"),
        "Config class %s removed from module %s. Removing backend.", ("Config", CONFIG_MODULE), None, True,
        id="config class removed",
    ),
    pytest.param(
        delete(f"{PLUGIN}/config.py"),
        "Config module %s not found during reload.", (CONFIG_MODULE,), None, True,
        id="config module gone",
    ),
    pytest.param(
        delete(PLUGIN),
        "Package %s not found during reload.", (PLUGIN,), None, True,
        id="package uninstalled",
    ),
    pytest.param(
        edit(f"{PLUGIN}/sync.py", "Backend = 42\n"),
        "Could not reload backend module: %s", (SYNC_MODULE,), TypeError, False,
        id="class replaced by a non-class",
    ),
    pytest.param(
        edit(f"{PLUGIN}/sync.py", "raise RuntimeError('half-edited')\n"),
        "Could not reload backend module: %s", (SYNC_MODULE,), RuntimeError, False,
        id="sync module raises",
    ),
    pytest.param(
        edit(f"{PLUGIN}/__init__.py", "raise ValueError('broken package')\n"),
        "Could not reload backend module: %s", (SYNC_MODULE,), ValueError, False,
        id="package raises",
    ),
]


@pytest.mark.parametrize("change, message, args, error, dropped", RELOAD_CASES)
def test_reload_pass_drops_a_vanished_backend_and_keeps_a_failing_one(
    backends, site_dir, plugin, log, change, message, args, error, dropped
):
    sync_class, config_class = plugin.sync_class, plugin.config_class
    change(site_dir)

    registry = backends.get_sync_backends(reload=True)
    assert (SYNC_MODULE not in registry) is dropped
    (warning,) = [r for r in log.records if r.levelno >= logging.WARNING]
    assert (warning.levelno, warning.msg, warning.args) == (logging.WARNING, message, args)
    assert (warning.exc_info[0] if warning.exc_info else None) is error
    if not dropped:
        assert registry[SYNC_MODULE] is plugin
        assert (plugin.sync_class, plugin.config_class, plugin.package_version) == (sync_class, config_class, "1.0")


def test_reload_pass_refreshes_version_classes_and_name_in_place(backends, site_dir, plugin, log):
    site_dir.write(f"{PLUGIN}/__init__.py", "__version__ = '1.1'\n")
    site_dir.write(f"{PLUGIN}/sync.py", backend_source(name="Plug, edited", config_module=CONFIG_MODULE))
    site_dir.write(f"{PLUGIN}/config.py", config_source() + "EDITED = True\n")
    before = (plugin.sync_class, plugin.config_class)

    backends.get_sync_backends(reload=True)
    assert backends.SYNC_BACKENDS[SYNC_MODULE] is plugin
    assert plugin.package_version == "1.1"
    assert plugin.backend_name == "Plug, edited"
    assert plugin.sync_class is sys.modules[SYNC_MODULE].Backend is not before[0]
    assert plugin.config_class is sys.modules[CONFIG_MODULE].Config is not before[1]
    assert log_of(log) == []


def test_reload_pass_skips_modules_that_are_not_loaded(backends, site_dir, plugin, log):
    for name in (PLUGIN, SYNC_MODULE, CONFIG_MODULE):
        del sys.modules[name]
    before = (plugin.sync_class, plugin.config_class)
    site_dir.remove(PLUGIN)  # would fail if anything imported it

    backends.get_sync_backends(reload=True)
    assert (plugin.sync_class, plugin.config_class) == before
    assert all(name not in sys.modules for name in (PLUGIN, SYNC_MODULE, CONFIG_MODULE))
    assert log_of(log) == []


def test_scan_in_the_same_call_registers_again_what_the_reload_pass_dropped(backends, site_dir, plugin, log):
    site_dir.write(f"{PLUGIN}/sync.py", backend_source("Renamed", config_module=CONFIG_MODULE) + "del Backend\n")
    info = next(site_dir.path.glob("tsa_plug-*.dist-info"))
    site_dir.set_entry_points(info, {BACKEND_GROUP: [f"{SYNC_MODULE}:Renamed"]})

    registry = backends.get_sync_backends(scan=True, reload=True)
    assert registry[SYNC_MODULE] is not plugin
    assert registry[SYNC_MODULE].sync_module_class == "Renamed"
    assert [msg for _, msg, _ in log_of(log)] == ["SyncSource class %s removed from module %s. Removing backend."]


# ---- import caches --------------------------------------------------------


def test_invalidating_import_caches_empties_the_metadata_path_cache(backends, site_dir):
    importlib.metadata.FastPath(str(site_dir.path))
    sys.path_importer_cache[str(site_dir.path)] = None
    backends._invalidate_import_caches()
    assert importlib.metadata.FastPath.__new__.cache_info().currsize == 0
    assert sys.path_importer_cache == {}


def test_repair_outside_a_failed_load_has_nothing_to_raise_again(backends):
    with pytest.raises(RuntimeError, match="No active exception to reraise"):
        backends._ensure_dist_importable(object())
