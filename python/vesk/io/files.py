"""Saving and loading by file extension; a save replaces its file only once the new one is complete."""
import json
import os
import pathlib
import tempfile
import zipfile
import zlib

from .jsonfile import network_from_json, network_to_json
from .npz import network_from_npz, network_to_npz
from .vtk import network_from_vtk, network_to_vtk

SAVE_FORMATS = (".npz", ".json", ".vtu", ".vtp")


def save(net, path):
    """Write the network; the format follows the extension: .npz, .json, .vtu or .vtp.

    The file is written under a temporary name in the same directory and renamed into place, so a
    save that fails (a full disk, a size limit) leaves any earlier file of that name as it was. Where the
    file system allows it the file has no name at all until it is complete, so that not even a killed
    process leaves a partial file behind. A replaced file's permissions are kept.
    """
    path = pathlib.Path(path)
    ext = path.suffix.lower()
    if ext not in SAVE_FORMATS:
        raise ValueError(f"unknown network file type {path.suffix!r}: use .npz, .json, .vtu or .vtp")
    target = pathlib.Path(os.path.realpath(path))  # a link is followed, not replaced
    if not target.parent.is_dir():
        raise FileNotFoundError(f"cannot save {path}: the directory {target.parent} does not exist")
    mode = _mode_for(target)
    unnamed = _unnamed_file(target.parent)
    if unnamed is not None:
        try:
            os.fchmod(unnamed, mode)
            _write(net, pathlib.Path(f"/proc/self/fd/{unnamed}"), ext)
            # named (uniquely) only once complete, then renamed over the target
            name = target.with_name(f".vesk-{os.urandom(8).hex()}.partial{ext}")
            # linkat with AT_SYMLINK_FOLLOW, which os.link uses only when given a directory fd
            folder = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.link(f"/proc/self/fd/{unnamed}", name.name, dst_dir_fd=folder, follow_symlinks=True)
            finally:
                os.close(folder)
            try:
                os.replace(name, target)
            except BaseException:
                name.unlink(missing_ok=True)
                raise
        finally:
            os.close(unnamed)
        return path
    # a name of its own per call: saves from several threads or processes never share one
    fd, name = tempfile.mkstemp(prefix=".vesk-", suffix=f".partial{ext}", dir=target.parent)
    tmp = pathlib.Path(name)
    try:
        os.close(fd)
        os.chmod(tmp, mode)
        _write(net, tmp, ext)
        os.replace(tmp, target)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
    return path


def _write(net, path, ext):
    if ext == ".npz":
        network_to_npz(net, path)
    elif ext == ".json":
        network_to_json(net, path)
    else:
        network_to_vtk(net, path, ext)


def _unnamed_file(directory):
    """A file descriptor of a new file without a name in `directory` (Linux' O_TMPFILE), None where that is
    not available; reached as /proc/self/fd/N."""
    flag = getattr(os, "O_TMPFILE", None)
    if flag is None or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        return os.open(directory, flag | os.O_WRONLY, 0o600)
    except OSError:  # file systems without it (EOPNOTSUPP, EISDIR on old kernels); real errors show again
        return None


def _mode_for(target):
    """The permission bits a save gives its file: those of the file it replaces, else what a plain open would
    give (0666 less the umask), not the 0600 of a temporary file."""
    try:
        return target.stat().st_mode & 0o7777
    except OSError:
        pass
    return 0o666 & ~_umask()


def _umask():
    try:  # read, not set: setting it even for a moment would change other threads' new files
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    umask = os.umask(0o022)
    os.umask(umask)
    return umask


def load(path, labels=True):
    """Read a network written by :meth:`Network.save` (.npz, .json, .vtu or .vtp).

    Pores, throats, their data, face labels, periodic images, spacing, origin, length unit and merge
    counts come back as they were saved; a .npz file also holds the label volume (the others do not),
    read only with ``labels=True``. A file vesk could not have written (wrong types or shapes, indices out
    of range, non-finite positions or radii) raises ValueError.
    """
    path = pathlib.Path(path)
    ext = path.suffix.lower()
    readers = {".npz": lambda: network_from_npz(path, labels), ".json": lambda: network_from_json(path),
               ".vtu": lambda: network_from_vtk(path, ext), ".vtp": lambda: network_from_vtk(path, ext)}
    if ext not in readers:
        raise ValueError(f"cannot read {path.suffix!r} networks: use a .npz, .json, .vtu or .vtp file written by vesk")
    try:
        return readers[ext]()
    except (KeyError, TypeError, AttributeError, EOFError, zipfile.BadZipFile, zlib.error, UnicodeDecodeError,
            json.JSONDecodeError, RecursionError) as e:
        # a damaged or foreign file: what the format's reader tripped over, said as the loader's refusal
        text = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ValueError(f"{path}: not a network file vesk could have written ({type(e).__name__}: {text})") from None
    except ValueError as e:  # the readers' own refusals, said with the file's name
        if str(path) in str(e):
            raise
        raise ValueError(f"{path}: {e}") from None
