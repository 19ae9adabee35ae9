import hashlib

# Small files are read in one go; larger ones in blocks of this size.
BLOCK = 1 << 20


def md5(file_path: str):
    """The md5 hash object of the file's bytes."""
    digest = hashlib.md5()
    with open(file_path, "rb", buffering=0) as file:
        while block := file.read(BLOCK):
            digest.update(block)
    return digest
