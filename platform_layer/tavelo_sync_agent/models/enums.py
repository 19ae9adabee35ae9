from enum import Enum


class SyncSourceStatus(str, Enum):
    """Status of one sync source; a new source starts SYNCING."""

    SYNCING = "SYNCING"
    SCANNING = "SCANNING"
    NO_CREDENTIALS = "NO_CREDENTIALS"
    STOPPED = "STOPPED"
    ERROR = "ERROR"


class SyncLoopStatus(str, Enum):
    """Status of the sync loop as a whole."""

    RUNNING = "RUNNING"
    NO_CONNECTION = "NO_CONNECTION"
    ERROR = "ERROR"
    STOPPED = "STOPPED"
