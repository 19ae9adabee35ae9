"""Installs small plug-in distributions into a site folder, the way pip would:
package or module files plus a dist-info folder with entry points."""
import site
import sys
import textwrap
from pathlib import Path


def write_distribution(site_dir: Path, name: str, files: dict, entry_points: dict, version: str = "1.0"):
    """files: relative path -> source; entry_points: group -> {entry name: "module:attr"}.

    `name` is the distribution's name in its escaped form (no "-"): importlib.metadata
    reads the name from the folder up to the first "-".
    """
    for relative, source in files.items():
        path = site_dir / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source))
    info = site_dir / f"{name}-{version}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    lines = []
    for group, entries in entry_points.items():
        lines.append(f"[{group}]")
        lines += [f"{entry} = {value}" for entry, value in entries.items()]
    (info / "entry_points.txt").write_text("\n".join(lines) + "\n")
    return info


def add_site(site_dir: Path):
    """Puts the folder on the import path as an installed site folder."""
    site.addsitedir(str(site_dir))
    sys.path_importer_cache.clear()
