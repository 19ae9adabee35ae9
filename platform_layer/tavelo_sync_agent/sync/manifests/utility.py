"""Helpers shared by the manifest scans, watchers and pollers."""
import os
from pathlib import Path
from typing import Dict, Union


def enqueue_updates(update_queue, current_manifest: Dict[str, float], updates: Dict[str, float]) -> bool:
    """Puts each pair whose dataset is new to the manifest or changed, and records it there.

    Answers whether it put a pair. The manifest is written here too, so a second finding of
    the same dataset with the same time (scan and watcher both seeing it) is not queued twice.
    """
    put_any = False
    for key, mod_time in updates.items():
        if current_manifest.get(key) == mod_time:
            continue
        update_queue.put((key, mod_time))
        current_manifest[key] = mod_time
        put_any = True
    return put_any


def dataset_get_mod_time(folder: Union[str, Path]) -> float:
    """The latest modification time of the folder and of everything below it.

    A file rewritten in place changes no folder's own time, so the folder's time alone
    would miss edits. Entries that vanish during the walk are passed over; folder links
    are not followed. FileNotFoundError when the folder itself is gone.
    """
    latest = os.stat(folder).st_mtime
    pending = [os.fspath(folder)]
    while pending:
        try:
            with os.scandir(pending.pop()) as entries:
                for entry in entries:
                    try:
                        latest = max(latest, entry.stat(follow_symlinks=False).st_mtime)
                        if entry.is_dir(follow_symlinks=False):
                            pending.append(entry.path)
                    except FileNotFoundError:
                        continue
        except (FileNotFoundError, NotADirectoryError, PermissionError):
            continue
    return latest
