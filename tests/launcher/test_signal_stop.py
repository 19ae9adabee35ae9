"""The launcher's stop where the signal's handler runs at an awkward place: inside a finaliser,
where Python drops what is raised, or behind a catch-all, the run must stop all the same (and
further signals are ignored); inside the launcher's clean-up, the clean-up must finish."""

import os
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


# The launcher whose loop ended on its own (a newer agent took over), with a stop signal that
# arrives while it clears the lock, the first step of its clean-up.
LATE_STOP = textwrap.dedent("""
    import os, signal, sys
    import tavelo_sync_agent.__main__ as launcher
    from tavelo_client.platform_store import upload_server
    from tavelo_sync_agent import db, sologuard

    async def taken_over():
        pass

    clear_pid_file, stop_server = sologuard.clear_pid_file, upload_server.stop_server

    def signalled_while_clearing():
        os.kill(os.getpid(), signal.{name})
        for _ in range(100_000):  # the handler runs here, inside the clean-up
            pass
        clear_pid_file()

    def stop_and_say():
        stop_server()
        print("upload server stopped", flush=True)

    launcher.run_until_stopped = taken_over
    sologuard.clear_pid_file = signalled_while_clearing
    upload_server.stop_server = stop_and_say
    status = launcher.main(sys.argv[1:])
    print("engine disposed" if db.ENGINE is None or db.ENGINE.pool.checkedin() == 0 else "engine open", flush=True)
    sys.exit(status)
""")


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda n: n.name)
def test_a_stop_during_the_clean_up_lets_it_finish(tmp_path, number):
    (tmp_path / "tree").mkdir()
    environment = {
        **os.environ,
        "TAVELO_SHARED_DATA_DIR": str(tmp_path / "shared"),
        "TAVELO_PLATFORM_DIR": str(tmp_path / "platform"),
    }
    environment.pop("SYNC_AGENT_DATABASE_URL", None)
    environment.pop("TAVELO_PLATFORM_LATENCY", None)
    result = subprocess.run([sys.executable, "-c", LATE_STOP.format(name=number.name), str(tmp_path / "tree")],
                            cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert not (tmp_path / "shared" / "service" / "sync_agent.pid").exists(), "the lock is cleared"
    assert "upload server stopped\nengine disposed\n" in result.stdout, result.stdout + result.stderr
    assert "Traceback" not in result.stderr
