from enum import Enum


class FileType(str, Enum):
    """Kinds of file versions the platform keeps."""

    UNKNOWN = "unknown"
    JSON = "json"
    HDF5 = "hdf5"
    HDF5_NETCDF = "hdf5_netcdf"
    # A version written while a dataset was synchronised live; removed after its next normal sync.
    HDF5_CACHE = "hdf5_cache"


class FileStatusRem(str, Enum):
    """Where a file version stands on the platform's side."""

    pending = "pending"
    # The platform holds the version's whole content in its final form.
    secured = "secured"
