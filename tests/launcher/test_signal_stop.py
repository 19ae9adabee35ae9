"""The launcher's stop where the signal's handler runs inside a finaliser: Python drops what
a finaliser raises, yet the run must stop all the same (and further signals are ignored)."""

import signal
import subprocess
import sys
import textwrap

import pytest

# A run whose stop is raised inside a finaliser, after which the run waits, as the loop does
# between passes.
RUN = textwrap.dedent("""
    import asyncio, os, signal, sys
    from tavelo_sync_agent.__main__ import SignalStop

    class Finalised:
        def __del__(self):
            os.kill(os.getpid(), signal.{name})
            for _ in range(100_000):  # the handler runs here, in the finaliser
                pass

    async def main():
        Finalised()
        print("went on after the stop", flush=True)
        await asyncio.sleep(60)
        print("waited in full", flush=True)

    SignalStop().run(main)
    print("stopped", flush=True)
""")


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda n: n.name)
def test_a_stop_raised_in_a_finaliser_still_ends_the_run(tmp_path, number):
    try:
        result = subprocess.run([sys.executable, "-c", RUN.format(name=number.name)], cwd=tmp_path, capture_output=True, text=True,
                                timeout=10)
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"the run went on after its stop: {timeout.stdout!r}")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "went on after the stop\nstopped\n"
    assert result.stderr == ""


# A run whose stop is raised where a catch-all turns it into an ordinary error, which the run
# then handles and goes on (as a class body's __set_name__ does to anything raised in it).
SWALLOWED = textwrap.dedent("""
    import asyncio, os, signal, sys
    from tavelo_sync_agent.__main__ import SignalStop

    def swallowed_stop():
        try:
            try:
                os.kill(os.getpid(), signal.{name})
                for _ in range(100_000):  # the handler runs here
                    pass
            except BaseException as error:
                raise RuntimeError("converted") from error
        except RuntimeError:
            pass

    async def main():
        swallowed_stop()
        print("went on after the stop", flush=True)
        while True:
            await asyncio.sleep(0.05)

    SignalStop().run(main)
    print("stopped", flush=True)
""")


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=lambda n: n.name)
def test_a_stop_swallowed_on_its_way_up_still_ends_the_run(tmp_path, number):
    try:
        result = subprocess.run([sys.executable, "-c", SWALLOWED.format(name=number.name)], cwd=tmp_path,
                                capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"the run went on after its stop: {timeout.stdout!r}")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "went on after the stop\nstopped\n"
