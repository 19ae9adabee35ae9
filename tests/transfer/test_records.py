import inspect
import uuid
from datetime import datetime

import pytest

import tavelo_sync_agent.sync.dataferry as dataferry_module
from tavelo_sync_agent.sync.dataferry import FileCompatibility, dataferry, dataset_info, file_info

NOW = datetime(2024, 1, 2, 3, 4, 5)


def make_dataset_info(**fields):
    return dataset_info("name", uuid.uuid4(), uuid.uuid4(), NOW, **fields)


def test_dataset_info_fields_in_order_with_defaults():
    ds_uuid, scope = uuid.uuid4(), uuid.uuid4()
    info = dataset_info("n", ds_uuid, scope, NOW, "alt", "text", ["k"], {"a": "b"}, 3, "me")
    assert (info.name, info.datasetUUID, info.scopeUUID, info.created) == ("n", ds_uuid, scope, NOW)
    assert (info.alt_uid, info.description, info.keywords, info.attributes, info.ranking, info.creator) == (
        "alt", "text", ["k"], {"a": "b"}, 3, "me")
    bare = make_dataset_info()
    assert (bare.alt_uid, bare.description, bare.keywords, bare.attributes, bare.ranking, bare.creator) == (
        None, None, [], {}, 0, "")


def test_dataset_info_normalises_creator_and_the_callers_attributes_in_place():
    attributes = {"count": 1, "label": "x", "ratio": 0.5}
    info = make_dataset_info(attributes=attributes, creator=None)
    assert info.creator == ""
    assert info.attributes is attributes
    assert attributes == {"count": "1", "label": "x", "ratio": "0.5"}
    assert list(attributes) == ["count", "label", "ratio"]


def test_records_do_not_share_their_defaults_and_compare_by_fields():
    first, second = make_dataset_info(), make_dataset_info()
    first.keywords.append("k")
    first.attributes["a"] = "b"
    assert second.keywords == [] and second.attributes == {}
    same = dataset_info(first.name, first.datasetUUID, first.scopeUUID, NOW, keywords=["k"], attributes={"a": "b"})
    assert same == first and same != second


def test_dataset_info_without_a_map_of_attributes_fails():
    with pytest.raises(AttributeError):
        make_dataset_info(attributes=None)


def test_file_info_defaults_and_no_normalisation():
    info = file_info("n", "n.h5", NOW, None)
    assert (info.creator, info.file_generator, info.immutable_on_completion) == ("", None, True)
    assert file_info("n", "n.h5", NOW, None, creator=None).creator is None
    with pytest.raises(TypeError):
        file_info("n", "n.h5", NOW)


def test_file_compatibility_members():
    assert [(m.name, m.value) for m in FileCompatibility] == [("MATCH", 0), ("MISMATCH", 1), ("EMPTY", 2)]


@pytest.mark.parametrize("name, parameters", [
    ("create_or_update_dataset", ["live_mode", "s_item", "ds_info", "sync_record", "session"]),
    ("upload_xarray", ["xarray_object", "s_item", "f_info", "sync_record"]),
    ("upload_JSON", ["content", "s_item", "f_info", "sync_record"]),
    ("upload_file", ["file_path", "s_item", "f_info", "sync_record"]),
])
def test_operations_are_static_coroutine_functions_of_the_class(name, parameters):
    assert isinstance(inspect.getattr_static(dataferry, name), staticmethod)
    operation = getattr(dataferry, name)
    assert inspect.iscoroutinefunction(operation)
    assert list(inspect.signature(operation).parameters) == parameters
    assert dataferry_module.logger.name == "tavelo_sync_agent.sync.dataferry"
