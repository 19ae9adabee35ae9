"""Every module that takes names from the client library at load takes exactly those its import
table lists: each loads against a client library whose modules offer those names and nothing
else (a real library need offer no more), and an upload runs through the transfer module so
loaded."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# The names each module takes from the client library when it loads, module by module.
IMPORT_TABLES = {
    "tavelo_sync_agent.db": {
        "tavelo_client.settings.shared_data": ["shared_data_dir"],
    },
    "tavelo_sync_agent.crud.feedsets": {
        "tavelo_client.remote.endpoints.scope": ["scope_read", "scope_list"],
        "tavelo_client.remote.errors.scopes": ["ScopeNotFound"],
        "tavelo_client.settings.user_settings": ["get_user_settings"],
    },
    "tavelo_sync_agent.sologuard": {
        "tavelo_client.settings.folders": ["get_service_dir"],
    },
    "tavelo_sync_agent.run": {
        "tavelo_client.local.database": ["get_db_session_context"],
        "tavelo_client.local.dao.file": ["dao_file_delete_queue"],
        "tavelo_client.remote.client": ["client"],
        "tavelo_client.settings.user_settings": ["get_user_settings"],
        "tavelo_client.remote.api_tokens": ["api_token_session"],
        "tavelo_client.sync.sync_scopes": ["sync_scopes"],
        "tavelo_client.remote.errors.tokens": ["TokenInvalid", "TokenRevoked"],
        "tavelo_client.exceptions": ["NoLoginInfoFoundException"],
        "tavelo_client.remote.errors": ["CONNECTION_ERRORS"],
    },
    "tavelo_sync_agent.sync.dataferry": {
        "tavelo_client.local.exceptions": ["DatasetNotFoundException"],
        "tavelo_client.local.models.file": ["FileRead", "FileSelect", "FileUpdate", "FileStatusLocal"],
        "tavelo_client.remote.endpoints.dataset": ["dataset_create", "dataset_read", "dataset_read_by_alt_uid",
                                                   "dataset_update"],
        "tavelo_client.remote.endpoints.file": ["file_create", "file_generate_presigned_upload_link_single",
                                                "file_read_by_name", "file_read", "FileSelect"],
        "tavelo_client.remote.endpoints.models.dataset": ["DatasetCreate", "DatasetUpdate", "DatasetRead"],
        "tavelo_client.remote.endpoints.models.types": ["FileStatusRem", "FileType"],
        "tavelo_client.remote.endpoints.models.file": ["FileCreate", "FileRead"],
        "tavelo_client.local.database": ["get_db_session_context"],
        "tavelo_client.local.dao.dataset": ["dao_dataset"],
        "tavelo_client.local.dao.file": ["dao_file"],
        "tavelo_client.local.models.dataset": ["DatasetCreate", "DatasetRead", "DatasetUpdate"],
        "tavelo_client.settings.folders": ["create_file_dir"],
        "tavelo_client.remote.errors": ["CONNECTION_ERRORS"],
        "tavelo_client.remote.upload.checksums.hdf5": ["md5_netcdf4"],
        "tavelo_client.remote.upload.checksums.any": ["md5"],
        "tavelo_client.remote.upload.single_part": ["upload_new_file_single"],
        "tavelo_client.python_api.dataset_model.files": ["generate_version_id"],
    },
}

# The modules of this repository each one binds to, loaded first with the whole client library:
# each is held to its own table by its own case.
BINDS_TO = {
    "tavelo_sync_agent.db": [],
    "tavelo_sync_agent.crud.feedsets": ["tavelo_sync_agent.db", "tavelo_sync_agent.backends"],
    "tavelo_sync_agent.sologuard": [],
    "tavelo_sync_agent.run": ["tavelo_sync_agent.db", "tavelo_sync_agent.backends", "tavelo_sync_agent.crud.feedsets",
                              "tavelo_sync_agent.crud.parcelings", "tavelo_sync_agent.sologuard",
                              "tavelo_sync_agent.turnkit"],
    "tavelo_sync_agent.sync.dataferry": ["tavelo_sync_agent.crud.parcelings"],
}

STUB_LIBRARY = textwrap.dedent("""
    import importlib, json, sys, types

    def install_stub_library(table):
        '''Replaces every module of the client library by one that offers only the table's names
        (the real library's objects); packages above them offer only their listed submodules.'''
        real = {path: importlib.import_module(path) for path in table}
        for name in [name for name in sys.modules if name.split(".")[0] == "tavelo_client"]:
            del sys.modules[name]
        for path, names in table.items():
            stub = types.ModuleType(path)
            for name in names:
                setattr(stub, name, getattr(real[path], name))
            sys.modules[path] = stub
        for path in table:
            parts = path.split(".")
            for end in range(1, len(parts)):
                parent = ".".join(parts[:end])
                package = sys.modules.setdefault(parent, types.ModuleType(parent))
                if not hasattr(package, "__path__"):
                    package.__path__ = []
                setattr(package, parts[end], sys.modules.setdefault(".".join(parts[:end + 1]),
                                                                    types.ModuleType(".".join(parts[:end + 1]))))
""")

LOAD = STUB_LIBRARY + textwrap.dedent("""
    module, table, binds_to = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
    for other in binds_to:
        importlib.import_module(other)
    install_stub_library(table)
    importlib.import_module(module)
    print("loaded")
""")

UPLOAD = STUB_LIBRARY + textwrap.dedent("""
    import asyncio, hashlib, uuid
    from datetime import datetime
    from pathlib import Path
    from types import SimpleNamespace
    from tavelo_client.platform_store import upload_server
    from tavelo_client.platform_store.transfer import read_version, read_version_bytes
    from tavelo_client.remote.endpoints.dataset import dataset_create
    from tavelo_client.remote.endpoints.models.dataset import DatasetCreate
    from tavelo_client.seed import reset_stand_in
    from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager

    table, binds_to = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    for other in binds_to:
        importlib.import_module(other)
    reset_stand_in()
    upload_server.start_server()
    try:
        item = SimpleNamespace(id=1, dataIdentifier="one", datasetUUID=uuid.uuid4(), scopeUUID=uuid.uuid4())
        dataset_create(DatasetCreate(uuid=item.datasetUUID, collected=datetime(2024, 1, 1), name="one",
                                     scope_uuid=item.scopeUUID))
        # The library's own local database opened once beforehand: it loads its tables lazily.
        with importlib.import_module("tavelo_client.local.database").get_db_session_context():
            pass
        install_stub_library(table)
        from tavelo_sync_agent.sync.dataferry import dataferry, file_info

        path = Path(sys.argv[3])
        record = SyncRecordManager(SimpleNamespace(id=1, dataIdentifier="one"), 1)
        info = file_info("data", "data.bin", datetime(2024, 1, 1), None)
        asyncio.run(dataferry.upload_file(path, item, info, record))
        assert not record.has_errors(), record.to_dict()
        [entry] = [e for e in record.entries if type(e).__name__ == "UploadTask"]
        stored = read_version(entry.file_uuid, entry.version_id)
        content = path.read_bytes()
        assert (stored.status.value, stored.md5_checksum) == ("secured", hashlib.md5(content).hexdigest())
        assert read_version_bytes(entry.file_uuid, entry.version_id) == content
    finally:
        upload_server.stop_server()
    print("uploaded")
""")


@pytest.fixture
def with_stub_library(tmp_path, platform_dir):
    """Runs a script in a fresh interpreter (a compiled module loads once per process), where it
    puts a stub client library built from the import tables in place of the real one."""
    environment = {**os.environ, "TAVELO_SHARED_DATA_DIR": str(tmp_path / "shared"),
                   "TAVELO_PLATFORM_DIR": str(platform_dir)}

    def run(script, *arguments):
        done = subprocess.run([sys.executable, "-c", script, *arguments], capture_output=True, text=True,
                              timeout=120, cwd=tmp_path, env=environment)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    return run


@pytest.mark.parametrize("module", list(IMPORT_TABLES))
def test_a_module_loads_with_exactly_the_names_of_its_import_table(with_stub_library, module):
    table, binds_to = IMPORT_TABLES[module], BINDS_TO[module]
    assert with_stub_library(LOAD, module, json.dumps(table), json.dumps(binds_to)) == "loaded"


def test_an_upload_runs_through_the_transfer_module_loaded_so(with_stub_library, tmp_path):
    module = "tavelo_sync_agent.sync.dataferry"
    source = tmp_path / "data.bin"
    source.write_bytes(os.urandom(4096))
    table, binds_to = json.dumps(IMPORT_TABLES[module]), json.dumps(BINDS_TO[module])
    assert with_stub_library(UPLOAD, table, binds_to, str(source)) == "uploaded"
