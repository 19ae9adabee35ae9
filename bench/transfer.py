"""Transfer benchmark: the module's upload and local copy against the plain calls they make.

    .venv/bin/python bench/transfer.py [SIZE]      SIZE in bytes, or with K/M/G (default 1G)

Prints, measured side by side in one run (best of a few rounds each):
- upload_file of a new file through the local platform stand-in, against one md5 and one
  upload_new_file_single made directly on the same file;
- replace_local_file, against shutil.copy2 of the same file.
"""

import asyncio
import os
import shutil
import tempfile
import time
import uuid
from datetime import datetime, timedelta
from pathlib import Path
from types import SimpleNamespace

from _command_line import command_line

ROUNDS = 5


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().removesuffix("B").removesuffix("I")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def write_file(path: Path, size: int) -> None:
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(size // len(block)):
            out.write(block)
        out.write(block[: size % len(block)])


def best(timings):
    return min(timings)


def main() -> None:
    parser = command_line(__doc__)
    parser.add_argument("size", nargs="?", type=parse_size, default="1G", metavar="SIZE",
                        help="bytes, or with K, M or G (default: 1G)")
    size = parser.parse_args().size
    work = Path(tempfile.mkdtemp(prefix="tavelo-bench-"))
    os.environ["TAVELO_SHARED_DATA_DIR"] = str(work / "shared")
    os.environ["TAVELO_PLATFORM_DIR"] = str(work / "platform")
    tempfile.tempdir = str(work)

    from tavelo_client.local.database import get_db_session_context
    from tavelo_client.local.dao.dataset import dao_dataset
    from tavelo_client.local.dao.file import dao_file
    from tavelo_client.local.models.dataset import DatasetCreate as LocalDatasetCreate
    from tavelo_client.local.models.file import FileCreate as LocalFileCreate
    from tavelo_client.platform_store import upload_server
    from tavelo_client.remote.endpoints.dataset import dataset_create
    from tavelo_client.remote.endpoints.file import file_create, file_generate_presigned_upload_link_single
    from tavelo_client.remote.endpoints.models.dataset import DatasetCreate
    from tavelo_client.remote.endpoints.models.file import FileCreate
    from tavelo_client.remote.upload.checksums.any import md5
    from tavelo_client.remote.upload.single_part import upload_new_file_single
    from tavelo_sync_agent.sync.dataferry import dataferry, file_info, replace_local_file
    from tavelo_sync_agent.sync.sync_records.manager import SyncRecordManager

    source = work / "source.bin"
    write_file(source, size)
    dataset_uuid, scope_uuid = uuid.uuid4(), uuid.uuid4()
    created = datetime(2024, 1, 1)
    upload_server.start_server()
    try:
        dataset_create(DatasetCreate(uuid=dataset_uuid, collected=created, name="bench", scope_uuid=scope_uuid))
        with get_db_session_context() as session:
            dao_dataset.create(LocalDatasetCreate(uuid=dataset_uuid, collected=created, name="bench",
                                                  scope_uuid=scope_uuid), session=session)
        s_item = SimpleNamespace(id=1, datasetUUID=dataset_uuid, scopeUUID=scope_uuid)

        def record():
            return SyncRecordManager(SimpleNamespace(id=1, dataIdentifier="bench"), 1)

        def module_upload(round_):
            f_info = file_info(f"module-{round_}", "bench.bin", created + timedelta(seconds=round_), None)
            start = time.perf_counter()
            asyncio.run(dataferry.upload_file(str(source), s_item, f_info, record()))
            return time.perf_counter() - start

        def plain_upload(round_):
            file_uuid = uuid.uuid4()
            file_create(FileCreate(name=f"plain-{round_}", filename="bench.bin", uuid=file_uuid, collected=created,
                                   size=size, version_id=round_, ds_uuid=dataset_uuid))
            start = time.perf_counter()
            checksum = md5(str(source))
            upload_new_file_single(str(source), file_generate_presigned_upload_link_single(file_uuid, round_),
                                   checksum, None)
            return time.perf_counter() - start

        version = LocalFileCreate(uuid=uuid.uuid4(), version_id=1, dataset_uuid=dataset_uuid, name="copy",
                                  filename="bench.bin")
        with get_db_session_context() as session:
            local = dao_file.create(version, session=session)
        copies = work / "plain-copies"
        copies.mkdir()

        def module_copy(_round):
            start = time.perf_counter()
            replace_local_file(dataset_uuid, str(source), local, record())
            return time.perf_counter() - start

        def plain_copy(_round):
            start = time.perf_counter()
            shutil.copy2(source, copies / "bench.bin")
            return time.perf_counter() - start

        measures = {"module upload": module_upload, "plain upload": plain_upload,
                    "module copy": module_copy, "plain copy": plain_copy}
        timings = {name: [] for name in measures}
        for round_ in range(1, ROUNDS + 1):
            # Alternating order; every measure starts with no dirty pages of an earlier one to write back.
            for name in sorted(measures, reverse=round_ % 2 == 0):
                os.sync()
                timings[name].append(measures[name](round_))
    finally:
        upload_server.stop_server()
        shutil.rmtree(work, ignore_errors=True)

    print(f"file size: {size} bytes, best of {ROUNDS} rounds")
    for task in ("upload", "copy"):
        module, plain = best(timings[f"module {task}"]), best(timings[f"plain {task}"])
        print(f"{task:>7}: module {module:8.3f} s   plain {plain:8.3f} s   ratio {module / plain:5.2f}x")


if __name__ == "__main__":
    main()
