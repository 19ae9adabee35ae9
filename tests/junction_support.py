"""Windows junctions on any system: lstat made to answer for chosen folders as Windows
answers for a junction (the folder link that any user may make): a folder's mode, no link
mode, and the junction's reparse tag. Nothing in pathlib or os.path calls that a link."""

import os

JUNCTION_TAG = 0xA0000003


class JunctionStatus:
    st_reparse_tag = JUNCTION_TAG

    def __init__(self, status):
        self._status = status

    def __getattr__(self, name):
        return getattr(self._status, name)


def fake_junctions(monkeypatch):
    """Returns a function that makes the folder given a junction to os.lstat."""
    junctions = set()
    real_lstat = os.lstat

    def lstat(path, *args, **kwargs):
        status = real_lstat(path, *args, **kwargs)
        return JunctionStatus(status) if os.path.abspath(path) in junctions else status

    monkeypatch.setattr(os, "lstat", lstat)
    return lambda folder: junctions.add(os.path.abspath(folder))
