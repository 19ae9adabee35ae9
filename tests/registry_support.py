"""Support of the registry tests: plug-in distributions and the registries' clock.

Plug-ins are written into temporary site directories the way an installer lays them out: a
``<name>-<version>.dist-info`` folder (``METADATA`` and ``entry_points.txt``) beside the
importable files; an editable install keeps its files in a source tree elsewhere and reaches
it through a ``.pth`` file in the site directory.
"""

import contextlib
import importlib
import importlib.abc
import importlib.machinery
import importlib.metadata
import os
import site
import sys
import shutil
import time
import textwrap
from pathlib import Path
from typing import Dict, List, Optional

BACKEND_GROUP = "tavelo_sync_agent.backends"
CONVERTER_GROUP = "tavelo_sync_agent.converters"


@contextlib.contextmanager
def temporary_site(root: Path):
    """A site directory on sys.path for the duration; import state is put back afterwards.

    The plug-ins installed in the environment itself (the agent's own backends) are out of
    sight meanwhile, so a test plug-in may take a real backend's module name."""
    saved_path = list(sys.path)
    saved_meta_path = list(sys.meta_path)
    saved_importer_cache = dict(sys.path_importer_cache)
    saved_entry_points = importlib.metadata.entry_points
    (root / "site").mkdir()
    sitedir = SiteDir(root / "site", root / "sources")
    site.addsitedir(str(sitedir.path))
    # Ahead of the environment: a distribution listed twice under one name counts once, as
    # the first found.
    added = [entry for entry in sys.path if entry not in saved_path]
    sys.path[:] = added + saved_path
    hidden = EnvironmentPluginsHidden(saved_entry_points)
    sys.meta_path.insert(0, hidden)
    for name in list(sys.modules):
        if name.partition(".")[0] in hidden.names:
            del sys.modules[name]
    importlib.metadata.entry_points = hidden.entry_points
    try:
        yield sitedir
    finally:
        hidden.active = False
        importlib.metadata.entry_points = saved_entry_points
        sys.path[:] = saved_path
        sys.meta_path[:] = saved_meta_path
        sys.path_importer_cache.clear()
        sys.path_importer_cache.update(saved_importer_cache)
        for name in list(sys.modules):
            if name.partition(".")[0] in sitedir.top_level_names:
                del sys.modules[name]
        importlib.invalidate_caches()


def fresh_registry(module, registry_name):
    """Puts a registry module in its state at load, and returns a function that restores the previous one."""
    names = (registry_name, "LAST_RELOAD_TIME", "LAST_SCAN_TIME", "RELOAD_INTERVAL")
    registry = getattr(module, registry_name)
    saved_entries = dict(registry)
    saved = {name: getattr(module, name) for name in names}
    registry.clear()
    module.LAST_RELOAD_TIME = 0
    module.LAST_SCAN_TIME = 0
    module.RELOAD_INTERVAL = 10

    def restore():
        for name, value in saved.items():
            setattr(module, name, value)
        registry.clear()
        registry.update(saved_entries)

    return restore


class EnvironmentPluginsHidden(importlib.abc.MetaPathFinder):
    """Hides the plug-in distributions installed in the environment: the entry-point scans do
    not list them, and their top-level modules are found only outside the environment's
    site-packages (in a test's site directory, if at all).

    ``entry_points`` replaces ``importlib.metadata.entry_points`` while the site is in use; a
    fixture that patched it meanwhile may put it back after the site is gone, so once retired
    it lets everything through."""

    def __init__(self, entry_points) -> None:
        self.unfiltered = getattr(entry_points, "unfiltered", entry_points)
        self.active = True
        self.environment = {Path(folder) for folder in site.getsitepackages()}
        self.names = {
            ep.module.partition(".")[0]
            for group in (BACKEND_GROUP, CONVERTER_GROUP)
            for ep in self.unfiltered(group=group)
            if self.installed_in_environment(ep)
        }

        def entry_points(**selection):
            found = self.unfiltered(**selection)
            if not self.active:
                return found
            return importlib.metadata.EntryPoints(ep for ep in found if not self.installed_in_environment(ep))

        entry_points.unfiltered = self.unfiltered
        self.entry_points = entry_points

    def installed_in_environment(self, ep) -> bool:
        path = getattr(ep.dist, "_path", None)
        return path is not None and Path(path).parent in self.environment

    def find_spec(self, fullname, path=None, target=None):
        if not self.active or path is not None or fullname not in self.names:
            return None
        outside = [entry for entry in sys.path if Path(entry) not in self.environment]
        found = importlib.machinery.PathFinder.find_spec(fullname, outside)
        if found is None:
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return found


class SiteDir:
    """A site directory on ``sys.path`` that tests install plug-in distributions into."""

    def __init__(self, path: Path, sources: Path) -> None:
        self.path = path
        self.sources = sources  # source trees of editable installs
        self.top_level_names = set()  # what the fixture unloads afterwards
        self._listing_stamp = 0

    def write(self, relative: str, text: str, root: Optional[Path] = None) -> Path:
        target = (root or self.path) / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text))
        self.top_level_names.add(Path(relative).parts[0].removesuffix(".py"))
        return target

    def remove(self, relative: str) -> None:
        target = self.path / relative
        if target.is_dir():
            shutil.rmtree(target)
        else:
            target.unlink()

    def install(
        self,
        dist: str,
        entry_points: Dict[str, List[str]],
        files: Optional[Dict[str, str]] = None,
        version: str = "1.0",
    ) -> Path:
        """Writes the files into the site directory and the distribution's metadata folder."""
        for relative, text in (files or {}).items():
            self.write(relative, text)
        return self._write_metadata(dist, version, entry_points)

    def install_editable(
        self, dist: str, entry_points: Dict[str, List[str]], files: Dict[str, str], pth_form: str
    ) -> Path:
        """An editable install: files in a source tree, found through a .pth file.

        ``pth_form`` is "path" (a line naming the folder) or "import" (a line of code that
        extends the path when the .pth file is processed, as installers' finders do).
        """
        tree = self.sources / dist
        for relative, text in files.items():
            self.write(relative, text, root=tree)
        info = self._write_metadata(dist, "1.0", entry_points)
        line = str(tree) if pth_form == "path" else f"import sys; sys.path.append({str(tree)!r})"
        (self.path / f"__editable__.{dist.replace('-', '_')}-1.0.pth").write_text(line + "\n")
        return info

    def uninstall(self, info: Path) -> None:
        shutil.rmtree(info)
        self._listing_changed()

    def set_entry_points(self, info: Path, entry_points: Dict[str, List[str]]) -> None:
        lines = []
        for group, values in entry_points.items():
            lines.append(f"[{group}]")
            lines += [f"plugin{number} = {value}" for number, value in enumerate(values)]
        (info / "entry_points.txt").write_text("\n".join(lines) + "\n")

    def _write_metadata(self, dist: str, version: str, entry_points: Dict[str, List[str]]) -> Path:
        # Installers escape the name in the folder name; "-" would end it early.
        info = self.path / f"{dist.replace('-', '_')}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {dist}\nVersion: {version}\n")
        self.set_entry_points(info, entry_points)
        self._listing_changed()
        return info

    def _listing_changed(self) -> None:
        """Gives the site directory a modification time later than any before, as a later
        install would have. The metadata search caches a directory's listing by that time,
        and some file systems keep it only to a clock tick, so installs made in one tick by a
        test would otherwise look like none."""
        now = os.stat(self.path).st_mtime_ns
        self._listing_stamp = max(now, self._listing_stamp + 1_000_000)
        os.utime(self.path, ns=(self._listing_stamp, self._listing_stamp))


def backend_source(
    cls: str = "Backend",
    name: str = "Test backend",
    base: str = "SyncSourceDatabaseBase",
    *,
    version: Optional[str] = None,
    config_module: Optional[str] = None,
) -> str:
    """A module defining a backend sync class and, unless ``config_module`` holds it, its config."""
    lines = []
    if version is not None:
        lines.append(f"__version__ = {version!r}")
    lines += [
        "from dataclasses import dataclass",
        "from tavelo_sync_agent.backends.sync_source_abstract import (",
        "    ScopeRequirement, SyncSourceDatabaseBase, SyncSourceFileBase)",
    ]
    lines.append(f"from {config_module} import Config" if config_module else config_source())
    lines.append(
        f"""
class {cls}({base}):
    sync_agent_name = {name!r}
    config_data_class = Config
    scope_requirement = ScopeRequirement.OPTIONAL
    level = 1

    @classmethod
    async def syncDatasetNormal(cls, sync_config, s_item, sync_record):
        return None

    @classmethod
    async def getNewDatasets(cls, sync_config, last_sync_item):
        return []

    @classmethod
    def rootPath(cls, sync_config):
        return None
"""
    )
    return "\n".join(lines) + "\n"


def config_source(cls: str = "Config") -> str:
    return f"""
from dataclasses import dataclass

@dataclass
class {cls}:
    root_directory: str = ""

    async def validate(self, current_sync_source=None):
        return None
"""


def converter_source(cls: str = "CsvConverter", *, version: Optional[str] = None) -> str:
    head = f"__version__ = {version!r}\n" if version is not None else ""
    return head + f"""
from tavelo_sync_agent.converters.converter_abstract import FileConverter

class {cls}(FileConverter):
    input_type = ".csv"
    output_type = ".nc"

    def convert(self, input_path):
        return input_path
"""


class PathlessDistribution(importlib.metadata.Distribution):
    """A distribution that a custom finder provides, with no metadata folder on disk.

    ``detached`` hands out entry points that do not know their distribution at all.
    """

    def __init__(self, name: str, entry_points: Dict[str, List[str]], detached: bool = False) -> None:
        self._name = name
        self._entry_points = entry_points
        self._detached = detached

    def read_text(self, filename):
        if filename == "METADATA":
            return f"Metadata-Version: 2.1\nName: {self._name}\nVersion: 1.0\n"
        if filename == "entry_points.txt":
            return "".join(
                f"[{group}]\n" + "".join(f"plugin{n} = {value}\n" for n, value in enumerate(values))
                for group, values in self._entry_points.items()
            )
        return None

    def locate_file(self, path):
        raise FileNotFoundError(path)

    @property
    def entry_points(self):
        found = super().entry_points
        if not self._detached:
            return found
        return importlib.metadata.EntryPoints(
            importlib.metadata.EntryPoint(ep.name, ep.value, ep.group) for ep in found
        )


class PathlessFinder(importlib.metadata.DistributionFinder):
    """Offers its distributions to the metadata search from ``sys.meta_path``."""

    def __init__(self, *distributions: PathlessDistribution) -> None:
        self.distributions = distributions

    def find_spec(self, fullname, path=None, target=None):
        return None

    def find_distributions(self, context=importlib.metadata.DistributionFinder.Context()):
        if context.name is None:
            return iter(self.distributions)
        return iter(d for d in self.distributions if d.metadata["Name"] == context.name)


def make_reload_due(module) -> None:
    """As if more than RELOAD_INTERVAL seconds had passed since the last reload pass."""
    module.LAST_RELOAD_TIME = time.monotonic() - module.RELOAD_INTERVAL - 1


def hold_off_reload(module) -> None:
    """As if a reload pass had just run, with an interval that no test outlasts."""
    module.RELOAD_INTERVAL = 3600
    module.LAST_RELOAD_TIME = time.monotonic()
