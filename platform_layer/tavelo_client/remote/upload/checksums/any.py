import hashlib


def md5(file_path: str):
    """The md5 hash object of the file's bytes."""
    with open(file_path, "rb") as file:
        return hashlib.file_digest(file, "md5")
