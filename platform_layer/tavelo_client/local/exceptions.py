class DatasetNotFoundException(Exception):
    """The dataset is not in the platform's local database."""
