import json
import logging
import tempfile

import numpy
import pytest
import xarray

import tavelo_client.remote.connection as connection
import tavelo_sync_agent.sync.dataferry as ferry
from tavelo_client.platform_store.transfer import read_version, read_version_bytes
from tavelo_client.remote.endpoints.models.types import FileStatusRem, FileType
from tavelo_client.remote.upload.checksums.hdf5 import md5_netcdf4
from tavelo_sync_agent.sync.dataferry import dataferry, file_info

from conftest import COLLECTED, errors, log_lines, uploads


@pytest.fixture(autouse=True)
def no_temporary_folder_left():
    yield
    assert list(ferry.os.scandir(tempfile.gettempdir())) == []


def info(name="data", file_type=None):
    return file_info(name, f"{name}.file", COLLECTED, file_type)


def array_dataset():
    return xarray.Dataset(
        {"temperature": (("time", "x"), numpy.arange(12.0).reshape(4, 3)), "flag": ("time", numpy.arange(4))},
        coords={"time": numpy.arange(4)},
        attrs={"title": "probe"},
    )


def uploaded(sync_record):
    [entry] = uploads(sync_record)
    return entry, read_version(entry.file_uuid, entry.version_id)


async def test_an_array_dataset_is_written_compressed_and_uploaded(dataset, s_item, sync_record):
    f_info = info()
    await dataferry.upload_xarray(array_dataset(), s_item, f_info, sync_record)
    assert errors(sync_record) == []
    assert sync_record.entries[0].title == "Converting xarray object to netcdf file and uploading to server"
    assert log_lines(sync_record)[:2] == ["Converting xarray object to netcdf file", "Conversion successfull"]
    assert f_info.fileType == FileType.HDF5_NETCDF
    entry, stored = uploaded(sync_record)
    assert stored.status == FileStatusRem.secured and stored.type == FileType.HDF5_NETCDF
    assert entry.content_aware_checksum.checksum == stored.content_aware_checksum
    assert entry.file_path.endswith("/data.h5")


async def test_the_encoding_compresses_every_variable_and_coordinate(s_item, sync_record, monkeypatch):
    calls = []

    async def upload_file(*args):
        calls.append(args)

    monkeypatch.setattr(dataferry, "upload_file", staticmethod(upload_file))
    written = array_dataset()
    seen = {}
    original = type(written).to_netcdf

    def spy(self, path, **options):
        seen.update(options)
        return original(self, path, **options)

    monkeypatch.setattr(xarray.Dataset, "to_netcdf", spy)
    await dataferry.upload_xarray(written, s_item, info(), sync_record)
    settings = {"zlib": True, "complevel": 3}
    assert seen == {"engine": "h5netcdf", "invalid_netcdf": True,
                    "encoding": {"temperature": settings, "flag": settings, "time": settings}}
    assert len({id(v) for v in seen["encoding"].values()}) == 1
    assert [args[1:] for args in calls] == [(s_item, info(file_type=FileType.HDF5_NETCDF), sync_record)]


async def test_an_empty_array_dataset_is_still_uploaded(dataset, s_item, sync_record):
    await dataferry.upload_xarray(xarray.Dataset(), s_item, info(), sync_record)
    assert errors(sync_record) == [] and uploaded(sync_record)[1].status == FileStatusRem.secured


async def test_the_same_array_content_gives_the_same_content_aware_checksum(tmp_path):
    data = array_dataset()
    data.to_netcdf(tmp_path / "a.h5", engine="h5netcdf", invalid_netcdf=True)
    data.to_netcdf(tmp_path / "b.h5", engine="h5netcdf", invalid_netcdf=True,
                   encoding={name: {"zlib": True, "complevel": 9} for name in ("temperature", "flag", "time")})
    assert md5_netcdf4(str(tmp_path / "a.h5")).hexdigest() == md5_netcdf4(str(tmp_path / "b.h5")).hexdigest()
    changed = data.copy(deep=True)
    changed["temperature"][0, 0] = -1.0
    changed.to_netcdf(tmp_path / "c.h5", engine="h5netcdf", invalid_netcdf=True)
    assert md5_netcdf4(str(tmp_path / "c.h5")).hexdigest() != md5_netcdf4(str(tmp_path / "a.h5")).hexdigest()


async def test_a_failed_conversion_is_recorded_and_nothing_is_uploaded(s_item, sync_record, caplog):
    class Unwritable:
        data_vars, coords = ["v"], []

        def to_netcdf(self, *args, **kwargs):
            raise RuntimeError("cannot write")

    f_info = info(file_type=FileType.JSON)
    await dataferry.upload_xarray(Unwritable(), s_item, f_info, sync_record)
    [error] = errors(sync_record)
    assert error.message == "Error converting xarray object to netcdf file" and "cannot write" in error.traceback
    assert f_info.fileType == FileType.JSON and uploads(sync_record) == []
    assert caplog.records[-1].getMessage() == "Failed to convert xarray object to netcdf file data"
    assert caplog.records[-1].exc_info is not None


@pytest.mark.parametrize("content, text", [
    ("plain text", '"plain text"'),
    ({"b": 1, "a": [True, None, 1.5], 3: ("x", "y")}, '{"b": 1, "a": [true, null, 1.5], "3": ["x", "y"]}'),
    ({"name": "Zürich ✓ 𝄞"}, '{"name": "Z\\u00fcrich \\u2713 \\ud834\\udd1e"}'),
    ([float("nan"), float("inf")], "[NaN, Infinity]"),
])
async def test_a_value_is_written_as_the_hosts_json_text(dataset, s_item, sync_record, content, text):
    f_info = info()
    await dataferry.upload_JSON(content, s_item, f_info, sync_record)
    assert errors(sync_record) == []
    assert sync_record.entries[0].title == "Converting JSON object to file and uploading to server"
    entry, stored = uploaded(sync_record)
    written = read_version_bytes(entry.file_uuid, entry.version_id)
    assert written == text.encode("ascii") == json.dumps(content).encode("utf-8")
    assert f_info.fileType == FileType.JSON == stored.type


async def test_a_value_the_json_writer_cannot_take_is_recorded(s_item, sync_record, caplog):
    f_info = info()
    await dataferry.upload_JSON({1, 2}, s_item, f_info, sync_record)
    [error] = errors(sync_record)
    assert error.message == "Error converting JSON object to file" and "TypeError" in error.exception
    assert f_info.fileType is None and uploads(sync_record) == []
    assert caplog.records[-1].getMessage() == "Failed to convert JSON object to file data"


@pytest.mark.parametrize("operation, content", [("upload_JSON", {"a": "x" * 100_000}),
                                                ("upload_xarray", array_dataset())])
async def test_a_connection_lost_mid_upload_is_recorded_and_swallowed(dataset, server, s_item, sync_record,
                                                                      operation, content):
    server.break_next_upload(16)
    await getattr(dataferry, operation)(content, s_item, info(), sync_record)
    assert [e.message for e in errors(sync_record)] == [
        "Connection error",
        "Error converting JSON object to file" if operation == "upload_JSON"
        else "Error converting xarray object to netcdf file"]
    entry, stored = uploaded(sync_record)
    assert stored.status == FileStatusRem.pending


async def test_an_offline_platform_is_recorded_and_swallowed(dataset, s_item, sync_record):
    connection.set_reachable(False)
    await dataferry.upload_JSON([1], s_item, info(), sync_record)
    assert [e.message for e in errors(sync_record)] == ["Connection error", "Error converting JSON object to file"]


@pytest.mark.parametrize("operation, content, file_type", [
    ("upload_JSON", [1], FileType.JSON), ("upload_xarray", array_dataset(), None)])
@pytest.mark.parametrize("name", ["../escape", "sub/name"])
async def test_a_name_with_a_path_separator_is_refused(s_item, sync_record, operation, content, file_type,
                                                       name):
    f_info = info(name)
    await getattr(dataferry, operation)(content, s_item, f_info, sync_record)
    [error] = errors(sync_record)
    assert "ValueError" in error.exception and "path separator" in error.exception
    assert f_info.fileType == file_type and uploads(sync_record) == []


@pytest.mark.skipif(ferry.os.altsep is not None, reason="a backslash separates paths here")
async def test_a_backslash_is_an_ordinary_character_of_the_name(dataset, s_item, sync_record):
    await dataferry.upload_JSON([1], s_item, info("back\\slash"), sync_record)
    entry, stored = uploaded(sync_record)
    assert errors(sync_record) == [] and entry.file_path.endswith("/back\\slash.json")


async def test_a_cancellation_is_not_swallowed(s_item, sync_record, monkeypatch):
    import asyncio

    async def cancelled(*args):
        raise asyncio.CancelledError

    monkeypatch.setattr(dataferry, "upload_file", staticmethod(cancelled))
    with pytest.raises(asyncio.CancelledError):
        await dataferry.upload_JSON([1], s_item, info(), sync_record)
    assert errors(sync_record) == []
