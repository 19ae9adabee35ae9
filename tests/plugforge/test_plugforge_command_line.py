"""The command line: refusals before anything is written, the summary, the console script, and
write_file."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from tavelo_sync_agent.CLI import plugforge
from test_plugforge_texts import CONVERTER_ZN, INIT_ZN, PYPROJECT_ZN

DIST = "tavelo-sync-agent-zn-converters"
PACKAGE = "tavelo_sync_agent_zn_converters"


def summary(root: Path) -> str:
    package = root / PACKAGE
    items = [root, root / "pyproject.toml", package, package / "__init__.py", package / "zn_converter.py"]
    return "Created converter scaffold:\n\n" + "".join(f"  - {item}\n" for item in items)


def snapshot(folder: Path):
    """What a run could change: every path below folder with its content and modification time."""
    return {path: (path.read_bytes() if path.is_file() else None, path.lstat().st_mtime_ns)
            for path in folder.rglob("*")}


@pytest.mark.parametrize(
    "arguments, reason",
    [
        ([], "the following arguments are required: platform"),
        (["zn", "--unknown"], "unrecognized arguments: --unknown"),
        (["zn", "--version"], "argument --version: expected one argument"),
        (["3d-to-nc"], "'3d-to-nc' gives the module '3d_to_nc_converter' and the class '3dToNcConverter'"),
        ([" 3d"], "which cannot be imported since they begin with a digit"),
        (["ß!"], "'ß!' holds no ASCII letter or digit"),
        (["ß!", "--entry-name", ""], "holds no ASCII letter or digit"),
        (["a" * 300], f"argument platform: {'a' * 300!r} makes the path "),
    ],
    ids=["no identifier", "unknown option", "option without value", "digit first", "digit after a separator",
         "no letter or digit", "no letter or digit, empty entry name", "names too long for the file system"],
)
def test_bad_command_line_is_refused_with_usage(arguments, reason, run_tool, workdir, capsys):
    assert run_tool(*arguments) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("usage: tavelo-plugforge [-h] [--version VERSION]")
    assert "tavelo-plugforge: error: " in err and reason in err
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("option", ["--version", "--dependency", "--entry-name"])
def test_a_value_utf8_cannot_hold_is_refused_before_anything_is_made(option, run_tool, workdir, capsys):
    # An undecodable command-line byte reaches Python as a lone surrogate.
    assert run_tool("zn", "--dependency", "numpy", option, "bad\udcff") == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("usage: tavelo-plugforge")
    assert f"tavelo-plugforge: error: argument {option}: " in err and "UTF-8" in err
    assert list(workdir.iterdir()) == []


def test_a_package_whose_names_the_file_system_takes_is_written_however_long(run_tool, workdir):
    longest = os.pathconf(workdir, "PC_NAME_MAX")
    identifier = "a" * (longest - len("tavelo-sync-agent--converters"))
    assert run_tool(identifier) == 0
    root = workdir / f"tavelo-sync-agent-{identifier}-converters"
    assert len(root.name) == longest
    assert (root / f"tavelo_sync_agent_{identifier}_converters" / f"{identifier}_converter.py").is_file()
    assert list(workdir.iterdir()) == [root]


def test_a_working_folder_too_deep_for_the_package_is_refused_before_anything_is_made(workdir, monkeypatch, capsys):
    deep = workdir
    room = os.pathconf(workdir, "PC_PATH_MAX") - 1 - 60  # the package's own names need 80 more
    while len(os.fsencode(deep)) < room - 200:
        deep = deep / ("d" * 200)
    deep = deep / ("d" * (room - len(os.fsencode(deep)) - 1))
    deep.mkdir(parents=True)
    monkeypatch.chdir(deep)
    monkeypatch.setattr(sys, "argv", ["tavelo-plugforge", "zn"])
    with pytest.raises(SystemExit) as exit_request:
        plugforge.main()
    assert exit_request.value.code == 2
    out, err = capsys.readouterr()
    assert out == "" and f"makes the path {deep / DIST}/" in err
    assert err.endswith("longer than the file system here takes\n")
    assert list(deep.iterdir()) == []


def test_a_failed_write_leaves_nothing_and_a_rerun_succeeds(run_tool, workdir, monkeypatch):
    real_write = plugforge.write_file

    def fail_on_the_module(path, content):
        if str(path).endswith("_converter.py"):
            raise OSError(28, "No space left on device", str(path))
        real_write(path, content)

    monkeypatch.setattr(plugforge, "write_file", fail_on_the_module)
    with pytest.raises(OSError, match="No space left"):
        run_tool("zn")
    assert list(workdir.iterdir()) == []

    monkeypatch.setattr(plugforge, "write_file", real_write)
    assert run_tool("zn") == 0
    assert [path.name for path in workdir.iterdir()] == [DIST]
    assert (workdir / DIST / PACKAGE / "zn_converter.py").read_text() == CONVERTER_ZN
    reference = workdir.parent / "made-as-usual"
    reference.mkdir()
    assert (workdir / DIST).stat().st_mode == reference.stat().st_mode  # the umask's mode, as before


@pytest.mark.parametrize(
    "occupy",
    [
        lambda target: target.write_text("not a package"),
        lambda target: target.mkdir(),
        lambda target: target.symlink_to(target.parent / "nowhere"),
    ],
    ids=["file", "empty directory", "dangling link"],
)
def test_existing_target_is_refused(occupy, run_tool, workdir, capsys):
    occupy(workdir / DIST)
    before = snapshot(workdir)
    assert run_tool("zn") == f"Target directory already exists: {workdir / DIST}"
    assert capsys.readouterr().out == ""
    assert snapshot(workdir) == before


def test_help_shows_description_and_help_texts(run_tool, capsys):
    assert run_tool("--help") == 0
    out = " ".join(capsys.readouterr().out.split())
    for text in [
        "Scaffold a new tavelo converter package.",
        "platform Converter identifier, e.g. zn, csv-to-hdf5",
        "--version VERSION Initial package version",
        "--dependency DEPENDENCY Dependency to add (can be repeated)",
        "--entry-name ENTRY_NAME Entry point name under tavelo_sync_agent.converters (defaults to platform sanitized)",
    ]:
        assert text in out


def test_console_script_writes_the_package_once(tmp_path):
    script = Path(sys.executable).with_name("tavelo-plugforge")
    root = tmp_path / DIST

    first = subprocess.run([script, "zn"], cwd=tmp_path, capture_output=True, text=True)
    assert (first.returncode, first.stdout, first.stderr) == (0, summary(root), "")
    assert (root / "pyproject.toml").read_text() == PYPROJECT_ZN
    assert (root / PACKAGE / "__init__.py").read_text() == INIT_ZN
    assert (root / PACKAGE / "zn_converter.py").read_text() == CONVERTER_ZN

    # Another identifier that sanitises alike names the same directory.
    before = snapshot(tmp_path)
    second = subprocess.run([script, "Zn"], cwd=tmp_path, capture_output=True, text=True)
    assert (second.returncode, second.stdout) == (1, "")
    assert second.stderr == f"Target directory already exists: {root}\n"
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("as_text", [False, True], ids=["path object", "text"])
def test_write_file_creates_parents_and_replaces(as_text, tmp_path):
    target = tmp_path / "a" / "b" / "file.txt"
    path = str(target) if as_text else target
    assert plugforge.write_file(path, "old") is None
    plugforge.write_file(path, "naïve\nline")
    assert target.read_bytes() == "naïve\nline".encode()  # UTF-8, no byte-order mark
    plugforge.write_file(tmp_path / "a" / "other.txt", "")  # an existing parent is no error
    assert (tmp_path / "a" / "other.txt").read_bytes() == b""


def test_write_file_takes_text_as_pathlib_does(tmp_path):
    plugforge.write_file(f"{tmp_path}/a/file.txt/", "text")
    assert (tmp_path / "a" / "file.txt").read_text() == "text"


@pytest.mark.parametrize(
    "prepare, relative, content, error, filename",
    [
        (lambda root: (root / "blocker").write_text(""), "blocker/sub/file.txt", "text", NotADirectoryError,
         "blocker/sub"),
        (lambda root: (root / "blocker").mkdir(), "blocker", "text", IsADirectoryError, "blocker"),
        (lambda root: None, "file.txt", "lone \udcff", UnicodeEncodeError, None),
    ],
    ids=["a parent is a file", "the path is a directory", "text UTF-8 cannot hold"],
)
def test_write_file_errors_are_the_hosts(prepare, relative, content, error, filename, tmp_path):
    prepare(tmp_path)
    with pytest.raises(error) as raised:
        plugforge.write_file(tmp_path / relative, content)
    if filename:
        assert raised.value.filename == str(tmp_path / filename)
