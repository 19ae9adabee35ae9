"""The client-library stand-in's folders and settings."""

import os
import uuid
from pathlib import Path

import pytest

from tavelo_client.settings import folders
from tavelo_client.settings.shared_data import shared_data_dir


def test_folders_lie_below_the_shared_data_folder(monkeypatch):
    monkeypatch.delenv("TAVELO_PLATFORM_DIR")
    shared = Path(os.environ["TAVELO_SHARED_DATA_DIR"])
    assert shared_data_dir() == shared
    for folder in (folders.get_service_dir(), folders.get_platform_dir()):
        assert folder.is_relative_to(shared) and folder != shared
    assert folders.get_platform_dir() == shared / "platform"


def test_file_dir_is_one_folder_per_version_and_is_not_made():
    ids = [uuid.uuid4() for _ in range(3)]
    path = folders.create_file_dir(*ids, 7)
    assert path.relative_to(folders.get_file_store_dir()).parts == (*map(str, ids), "7")
    assert folders.create_file_dir(*map(str, ids), "7") == path
    assert not path.exists()


@pytest.mark.parametrize("part", ["..", "../x", "/etc"])
def test_file_dir_refuses_parts_that_are_no_identifiers(part):
    with pytest.raises(ValueError):
        folders.create_file_dir(part, uuid.uuid4(), uuid.uuid4(), 1)
