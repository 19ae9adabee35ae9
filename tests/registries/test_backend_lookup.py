"""Backend registry: built-in identifiers, records, and lookups of backends that are
installed, edited and uninstalled while the agent runs."""

import dataclasses
import logging
import sys

import pytest

import tavelo_sync_agent.backends as backends_package
from registry_support import BACKEND_GROUP, backend_source, hold_off_reload, make_reload_due
from tavelo_sync_agent.backends import backends as backend_module
from tavelo_sync_agent.exceptions.CRUD.feedsets import SyncSourceBackendNotFoundError

NATIVE = "tavelo_sync_agent_native"
LOOKUPS = [("get_source_sync_class", "sync_class"), ("get_source_config_class", "config_class")]
RECORD_FIELDS = [
    "identifier",
    "backend_name",
    "sync_module_name",
    "sync_module_class",
    "config_module_name",
    "config_module_class",
    "package_name",
    "package_path",
    "package_version",
    "sync_class",
    "config_class",
]


def install_native(site_dir, name="Native backend", version="1.0"):
    return site_dir.install(
        "tavelo-sync-agent-native",
        {BACKEND_GROUP: [f"{NATIVE}:Backend"]},
        {f"{NATIVE}/__init__.py": backend_source(name=name, version=version)},
    )


def test_built_in_identifiers_are_text_equal_to_their_values():
    BACKENDS = backend_module.BACKENDS
    assert [(member.name, member.value) for member in BACKENDS] == [
        ("NATIVE", "tavelo_sync_agent_native"),
        ("FOLDERBASE", "tavelo_sync_agent_folderbase"),
    ]
    for member in BACKENDS:
        assert isinstance(member, str)
        assert member == member.value
        assert BACKENDS(member.value) is member
    assert {BACKENDS.NATIVE: 1}["tavelo_sync_agent_native"] == 1


@pytest.mark.parametrize("name", ["BACKENDS", "get_source_config_class", "get_source_sync_class"])
def test_the_package_offers_the_registry_objects_themselves(name):
    assert getattr(backends_package, name) is getattr(backend_module, name)


def test_record_is_a_plain_mutable_record_of_eleven_fields():
    SyncAgentInfo = backend_module.SyncAgentInfo
    fields = dataclasses.fields(SyncAgentInfo)
    assert [field.name for field in fields] == RECORD_FIELDS
    assert all(field.default is dataclasses.MISSING and field.default_factory is dataclasses.MISSING for field in fields)
    with pytest.raises(TypeError):
        SyncAgentInfo(*RECORD_FIELDS[:-1])

    by_position = SyncAgentInfo(*RECORD_FIELDS)
    by_name = SyncAgentInfo(**{name: name for name in RECORD_FIELDS})
    assert by_position == by_name
    assert repr(by_name).startswith("SyncAgentInfo(identifier='identifier', backend_name='backend_name', ")
    by_name.backend_name = "renamed"
    assert by_position != by_name


@pytest.mark.parametrize("lookup, field", LOOKUPS)
def test_first_lookup_scans_once_and_returns_the_registered_class(backends, site_dir, scans, lookup, field):
    install_native(site_dir)
    found = getattr(backends, lookup)(NATIVE)

    record = backends.SYNC_BACKENDS[NATIVE]
    assert found is getattr(record, field)
    plugin = sys.modules[NATIVE]
    assert (record.sync_class, record.config_class) == (plugin.Backend, plugin.Config)
    assert getattr(backends, lookup)(BACKENDS_NATIVE()) is found
    assert scans == [BACKEND_GROUP]


def BACKENDS_NATIVE():
    """The enumeration member itself: the registry accepts it as the text it is."""
    return backend_module.BACKENDS.NATIVE


@pytest.mark.parametrize(
    "identifier",
    [
        "tavelo_sync_agent_other",
        "TAVELO_SYNC_AGENT_NATIVE",
        " tavelo_sync_agent_native",
        "tavelo_sync_agent_native ",
        "tavelo_sync_agent_native:Backend",
    ],
)
@pytest.mark.parametrize("lookup", [lookup for lookup, _ in LOOKUPS])
def test_unknown_identifier_raises_not_found_and_every_lookup_rescans(backends, site_dir, scans, lookup, identifier):
    install_native(site_dir)
    for _ in range(2):
        with pytest.raises(SyncSourceBackendNotFoundError) as raised:
            getattr(backends, lookup)(identifier)
        assert raised.value.args == (identifier,)
    # The first lookup scans for the first time and once more after its miss.
    assert scans == [BACKEND_GROUP] * 3
    assert list(backends.SYNC_BACKENDS) == [NATIVE]


@pytest.mark.parametrize("form", ["site-packages", "editable, path line", "editable, import line"])
def test_backend_installed_after_the_first_scan_is_found_by_the_next_miss(backends, site_dir, caplog, form):
    caplog.set_level(logging.INFO, logger=backends.__name__)
    assert backends.get_sync_backends() == {}

    entry_points = {BACKEND_GROUP: [f"{NATIVE}:Backend"]}
    files = {f"{NATIVE}/__init__.py": backend_source(name="Installed later")}
    if form == "site-packages":
        site_dir.install("tavelo-sync-agent-native", entry_points, files)
    else:
        pth_form = "path" if "path" in form else "import"
        site_dir.install_editable("tavelo-sync-agent-native", entry_points, files, pth_form)

    assert backends.get_source_sync_class(NATIVE).sync_agent_name == "Installed later"
    repairs = [(r.levelno, r.msg, r.args) for r in caplog.records if r.levelno != logging.DEBUG]
    if form == "site-packages":
        assert repairs == []
    else:
        # The first load cannot import the editable tree; the site directory's .pth file
        # is processed again and the second load succeeds.
        assert repairs == [
            (logging.INFO, "Re-processing site dir for newly installed backend: %s", (str(site_dir.path),))
        ]


def test_class_edited_on_disk_is_returned_by_the_first_lookup_after_the_interval(backends, site_dir):
    install_native(site_dir, name="Before", version="1.0")
    before = backends.get_source_sync_class(NATIVE)
    config_before = backends.get_source_config_class(NATIVE)
    record = backends.SYNC_BACKENDS[NATIVE]
    site_dir.write(f"{NATIVE}/__init__.py", backend_source(name="After", version="1.1"))

    hold_off_reload(backends)
    assert backends.get_source_sync_class(NATIVE) is before

    make_reload_due(backends)
    after = backends.get_source_sync_class(NATIVE)
    assert after is not before
    assert after.sync_agent_name == "After"
    # Rewritten in place: holders of the record see the new class too.
    assert backends.SYNC_BACKENDS[NATIVE] is record
    assert (record.sync_class, record.backend_name, record.package_version) == (after, "After", "1.1")
    assert backends.get_source_config_class(NATIVE) is not config_before
    assert record.config_class is sys.modules[NATIVE].Config


def test_backend_uninstalled_while_running_is_dropped_by_the_next_reload_pass(backends, site_dir, caplog):
    caplog.set_level(logging.INFO, logger=backends.__name__)
    info = install_native(site_dir)
    backends.get_source_sync_class(NATIVE)
    site_dir.remove(NATIVE)
    site_dir.uninstall(info)

    make_reload_due(backends)
    with pytest.raises(SyncSourceBackendNotFoundError) as raised:
        backends.get_source_sync_class(NATIVE)
    assert raised.value.args == (NATIVE,)
    assert backends.SYNC_BACKENDS == {}
    assert [(r.levelno, r.msg, r.args) for r in caplog.records] == [
        (logging.WARNING, "Package %s not found during reload.", (NATIVE,))
    ]
