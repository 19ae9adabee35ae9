import pytest

from discovery_support import WAIT


@pytest.fixture
def root(tmp_path):
    folder = tmp_path / "root"
    folder.mkdir()
    return folder


@pytest.fixture
def observers():
    """Observers the test started; each is stopped and joined afterwards."""
    started = []
    yield started
    for observer in started:
        if observer is not None:
            observer.stop()
            observer.join(WAIT)


