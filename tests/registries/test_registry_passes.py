"""When the two plug-in registries reload and scan: rules that the backend and the converter
registry share, each checked on both."""

import dataclasses
import importlib
import logging
from typing import Callable

import pytest

from registry_support import BACKEND_GROUP, CONVERTER_GROUP, backend_source, converter_source


@dataclasses.dataclass
class Kind:
    fixture: str
    registry: str
    get: str
    group: str
    class_name: str
    class_field: str
    load_error: str
    source: Callable[[], str]
    scan_invalidates_caches: bool

    def install(self, site_dir, module):
        return site_dir.install(module.replace("_", "-"), {self.group: [f"{module}:{self.class_name}"]},
                                {f"{module}.py": self.source()})

    def key(self, module):
        return module if self.fixture == "backends" else f"{module}:{self.class_name}"


BACKENDS = Kind("backends", "SYNC_BACKENDS", "get_sync_backends", BACKEND_GROUP, "Backend", "sync_class",
                "Error loading sync agent %s", backend_source, True)
CONVERTERS = Kind("converters", "CONVERTER_INFO", "get_converters", CONVERTER_GROUP, "CsvConverter",
                  "converter_cls", "Error loading converter %s", converter_source, False)


@pytest.fixture(params=[BACKENDS, CONVERTERS], ids=lambda kind: kind.fixture)
def kind(request):
    return request.param


@pytest.fixture
def registry_module(kind, request):
    return request.getfixturevalue(kind.fixture)


@pytest.fixture
def invalidations(monkeypatch):
    calls = []
    original = importlib.invalidate_caches
    monkeypatch.setattr(importlib, "invalidate_caches", lambda: (calls.append(1), original())[1])
    return calls


@pytest.mark.parametrize("reading, reloads", [(5.0, False), (10.0, False), (10.5, True)])
def test_first_call_scans_and_reloads_only_once_the_clock_exceeds_the_interval(
    kind, registry_module, site_dir, clock, scans, invalidations, reading, reloads
):
    kind.install(site_dir, "tsa_first")
    clock.now = reading
    get = getattr(registry_module, kind.get)

    registry = get()
    assert registry is getattr(registry_module, kind.registry)
    assert list(registry) == [kind.key("tsa_first")]
    assert (registry_module.LAST_SCAN_TIME, registry_module.LAST_RELOAD_TIME) == (reading, reading if reloads else 0)
    # The reload pass over the still empty registry only resets the finder caches.
    assert len(invalidations) == int(reloads) + int(kind.scan_invalidates_caches)

    clock.now += 1000
    get()
    assert scans == [kind.group]


@pytest.mark.parametrize(
    "since_last_pass, forced, reloads",
    [(9.0, False, False), (10.0, False, False), (10.25, False, True), (0.0, True, True)],
)
def test_reload_pass_runs_when_the_interval_is_exceeded_or_forced(
    kind, registry_module, site_dir, clock, since_last_pass, forced, reloads
):
    kind.install(site_dir, "tsa_timed")
    registry = getattr(registry_module, kind.get)()
    before = getattr(registry[kind.key("tsa_timed")], kind.class_field)

    registry_module.LAST_RELOAD_TIME = 2000.0
    clock.now = 2000.0 + since_last_pass
    getattr(registry_module, kind.get)(reload=forced)
    reloaded = getattr(registry[kind.key("tsa_timed")], kind.class_field)
    assert (reloaded is not before) is reloads
    assert registry_module.LAST_RELOAD_TIME == (clock.now if reloads else 2000.0)


def test_interval_is_read_at_every_call(kind, registry_module, site_dir, clock):
    kind.install(site_dir, "tsa_timed")
    get = getattr(registry_module, kind.get)
    get()
    registry_module.LAST_RELOAD_TIME = clock.now
    clock.now += 5
    registry_module.RELOAD_INTERVAL = 4.5
    get()
    assert registry_module.LAST_RELOAD_TIME == clock.now


def test_forced_reload_re_executes_plugins_but_only_a_scan_finds_new_ones(kind, registry_module, site_dir):
    kind.install(site_dir, "tsa_old")
    get = getattr(registry_module, kind.get)
    record = get()[kind.key("tsa_old")]
    before = getattr(record, kind.class_field)
    kind.install(site_dir, "tsa_new")

    registry = get(reload=True)
    assert getattr(record, kind.class_field) is not before
    assert list(registry) == [kind.key("tsa_old")]
    assert sorted(get(scan=True)) == sorted([kind.key("tsa_old"), kind.key("tsa_new")])


def test_scan_removes_a_plugin_whose_entry_point_fails_to_load(kind, registry_module, site_dir, caplog):
    caplog.set_level(logging.INFO, logger=registry_module.__name__)
    info = kind.install(site_dir, "tsa_failing")
    kind.install(site_dir, "tsa_fine")
    get = getattr(registry_module, kind.get)
    held = get()
    site_dir.set_entry_points(info, {kind.group: ["tsa_failing:Missing"]})

    get(scan=True)
    assert list(held) == [kind.key("tsa_fine")]
    (error,) = caplog.records
    assert (error.levelno, error.msg, error.args) == (logging.ERROR, kind.load_error, ("tsa_failing:Missing",))
    assert error.exc_info[0] is AttributeError


def test_interrupt_from_plugin_code_propagates_and_the_scan_does_not_prune(kind, registry_module, site_dir, clock):
    info = kind.install(site_dir, "tsa_first")
    get = getattr(registry_module, kind.get)
    get()
    site_dir.uninstall(info)
    site_dir.install("tsa-exit", {kind.group: [f"tsa_exit:{kind.class_name}"]}, {"tsa_exit.py": "raise SystemExit(3)\n"})

    clock.now += 1
    with pytest.raises(SystemExit):
        get(scan=True)
    assert registry_module.LAST_SCAN_TIME == clock.now
    assert list(getattr(registry_module, kind.registry)) == [kind.key("tsa_first")]
