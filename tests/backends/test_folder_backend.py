"""The folder backend reads nothing outside its root folder, and a name the platform cannot
hold costs only that name."""

import logging
import os
import sys

import pytest

from tavelo_sync_agent_folderbase import FolderBaseConfig, FolderBaseSync

from conftest import sync_item, sync_record
from junction_support import fake_junctions

INFO_FILE = "tavelo_dataset.json"


def write_dataset(folder, files):
    for relative, content in {INFO_FILE: "{}", **files}.items():
        path = folder / os.fsdecode(relative)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    return folder


async def sync(root, key):
    record = sync_record(key)
    await FolderBaseSync.syncDatasetNormal(FolderBaseConfig(root), sync_item(key), record)
    return record


@pytest.fixture
def outside(tmp_path):
    return write_dataset(tmp_path / "outside", {"secret.txt": "not below the root"})


@pytest.mark.parametrize(
    "key",
    ["../outside", "inner/../../outside", "ABSOLUTE", "via-link/outside"],
    ids=["parent", "parent-after-a-folder", "absolute", "folder-on-the-way-links-out"],
)
async def test_a_key_that_leads_out_of_the_root_fails_and_uploads_nothing(root, outside, stand_in, key):
    (root / "inner").mkdir()
    (root / "via-link").symlink_to(outside.parent, target_is_directory=True)
    key = str(outside) if key == "ABSOLUTE" else key
    with pytest.raises(ValueError, match="below the root folder|outside the root folder"):
        await sync(root, key)
    assert stand_in.stored_names() == []


@pytest.mark.parametrize("target", ["outside", "inside"])
async def test_a_dataset_folder_that_is_a_link_is_passed_over(root, outside, stand_in, caplog, target):
    linked = outside if target == "outside" else write_dataset(root / "real", {"data.txt": "inside"})
    (root / "late").symlink_to(linked, target_is_directory=True)
    with caplog.at_level(logging.WARNING, logger="tavelo_sync_agent_folderbase"):
        record = await sync(root, "late")
    assert stand_in.stored_names() == []
    assert not record.has_errors()
    assert "Passing over the dataset folder 'late': it is a link" in caplog.text


async def test_a_root_that_is_a_link_and_plain_keys_sync(tmp_path, root, stand_in):
    write_dataset(root / "a" / "b", {"data.txt": "x", "sub/more.txt": "y"})
    linked_root = tmp_path / "root-link"
    linked_root.symlink_to(root, target_is_directory=True)
    await sync(linked_root, "a/b")
    await sync(root, ".")
    names = [INFO_FILE, "data.txt", "sub/more.txt"]
    assert stand_in.stored_names() == sorted(names + ["a/b/" + name for name in names])


@pytest.mark.skipif(sys.platform != "linux", reason="only Linux names files with bytes that are not UTF-8")
async def test_names_that_are_not_utf8_are_passed_over_with_a_warning_and_the_rest_syncs(root, stand_in, caplog):
    write_dataset(root / "ds", {b"good.txt": "kept", b"caf\xe9.txt": "passed over", b"sub/ok.txt": "kept",
                                b"n\xf6/inner.txt": "passed over"})
    with caplog.at_level(logging.WARNING, logger="tavelo_sync_agent_folderbase"):
        record = await sync(root, "ds")
    assert stand_in.stored_names() == sorted([INFO_FILE, "good.txt", "sub/ok.txt"])
    assert not record.has_errors()
    assert "2 name(s) in" in caplog.text and "that are not valid UTF-8" in caplog.text
    assert "'n\\udcf6'" in caplog.text and "'caf\\udce9.txt'" in caplog.text


@pytest.fixture
def junction(monkeypatch):
    return fake_junctions(monkeypatch)


@pytest.mark.parametrize("where", ["dataset folder", "below a dataset folder"])
async def test_a_junction_is_a_link_too(root, stand_in, junction, where):
    write_dataset(root / "ds", {"kept.txt": "inside"})
    # The junction's folder stands in for its target, which may lie anywhere.
    linked = write_dataset(root / "late" if where == "dataset folder" else root / "ds" / "late",
                           {"secret.txt": "elsewhere"})
    junction(linked)
    await sync(root, "late" if where == "dataset folder" else "ds")
    assert [name for name in stand_in.stored_names() if name.endswith("secret.txt")] == []
