"""The operations run to their end when first driven: nothing yields to other tasks of the loop, apart
from the item store's own awaits of the dataset record step."""

import pytest

from tavelo_sync_agent.sync.dataferry import dataferry, dataset_info, file_info

from conftest import COLLECTED, errors, uploads


def run_in_one_step(coroutine):
    """Drives the coroutine once, as the event loop would; it must finish without yielding."""
    with pytest.raises(StopIteration) as finished:
        coroutine.send(None)
    return finished.value.value


@pytest.mark.parametrize("operation, content", [("upload_file", None), ("upload_JSON", {"a": 1})])
def test_uploads_never_yield(dataset, tmp_path, s_item, sync_record, operation, content):
    if content is None:
        content = tmp_path / "data.bin"
        content.write_bytes(b"content")
    f_info = file_info("data", "data.bin", COLLECTED, None)
    assert run_in_one_step(getattr(dataferry, operation)(content, s_item, f_info, sync_record)) is None
    [entry] = uploads(sync_record)
    assert errors(sync_record) == [] and entry.version_id != 0


def test_the_dataset_record_step_without_a_store_write_never_yields(s_item, sync_record):
    info = dataset_info("dataset", s_item.datasetUUID, s_item.scopeUUID, COLLECTED)
    run_in_one_step(dataferry.create_or_update_dataset(True, s_item, info, sync_record))
