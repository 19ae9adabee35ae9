"""A checksum of an HDF5 (netCDF4) file's content: its groups, variables and attributes,
blind to chunking, compression and the file's layout on disk."""

import hashlib

import h5py
import numpy

# Rows of a variable hashed at a time, so that a large variable is never read whole.
SLAB_BYTES = 64 << 20


def _plain(value, file):
    """Object references as the names they point to (their bytes are addresses in the file)."""
    if isinstance(value, h5py.Reference):
        return ("reference", file[value].name if value else None)
    if isinstance(value, numpy.ndarray):
        return _plain(value.tolist(), file)
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(item, file) for item in value)
    return value


def _update_value(md5, value, file) -> None:
    array = numpy.asarray(value)
    md5.update(str(array.dtype).encode())
    md5.update(str(array.shape).encode())
    if array.dtype.kind == "O" or array.dtype.names:
        md5.update(repr(_plain(array.tolist(), file)).encode())
    else:
        md5.update(numpy.ascontiguousarray(array).tobytes())


def _update_attributes(md5, attributes, file) -> None:
    for key in sorted(attributes):
        md5.update(key.encode())
        _update_value(md5, attributes[key], file)


def _update_dataset(md5, dataset) -> None:
    md5.update(str(dataset.dtype).encode())
    md5.update(str(dataset.shape).encode())
    if dataset.shape is None or dataset.ndim == 0 or dataset.size == 0:
        if dataset.shape is not None:
            _update_value(md5, dataset[()], dataset.file)
        return
    row_bytes = max(1, dataset.size // dataset.shape[0] * dataset.dtype.itemsize)
    step = max(1, SLAB_BYTES // row_bytes)
    for start in range(0, dataset.shape[0], step):
        _update_value(md5, dataset[start : start + step], dataset.file)


def _update_group(md5, group) -> None:
    _update_attributes(md5, group.attrs, group.file)
    for name in sorted(group):
        item = group[name]
        md5.update(name.encode())
        if isinstance(item, h5py.Group):
            _update_group(md5, item)
        else:
            _update_attributes(md5, item.attrs, item.file)
            _update_dataset(md5, item)


def md5_netcdf4(file_path: str):
    """The content-aware md5 hash object of an HDF5 file; raises (``OSError``) for other files."""
    md5 = hashlib.md5()
    with h5py.File(file_path, "r") as file:
        _update_group(md5, file)
    return md5
