"""The ``vesk`` command line: extract, permeability, demo, plot.

Exit codes: 0 success, 1 any other failure (extraction, writing, stdout closed early), 2 usage error (bad
arguments or unreadable input), 130 interrupted (Ctrl-C), 143 terminated (SIGTERM). Every failure is one line
on stderr.
"""
import argparse
import logging
import math
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time
import zipfile

import numpy as np

from .intake import check_drop_options
from .merge import DEFAULT_SADDLE_RATIO
from .io import SAVE_FORMATS
from .permeability import DEFAULT_MODEL, LENGTH_UNITS, MODELS


class UsageError(Exception):
    pass


class ClusterError(Exception):
    pass


class Terminated(BaseException):
    pass


def _progress(quiet, size):
    from .progress import stage_reporter

    return None if quiet or size <= 64 ** 3 else stage_reporter(True)


def _size_of(source):
    """Voxels of a chunked run's input (a Zarr path read for its shape only); unknown ones count as large."""
    shape = getattr(source, "shape", None)
    if shape is None:
        try:
            import zarr

            shape = zarr.open_array(str(source), mode="r").shape
        except Exception:  # the run itself says what is wrong with it
            return 2 ** 63
    return int(np.prod(shape, dtype=np.float64))


def _check_output(name, formats):
    """Refuse an output path that cannot be written, before any work is done."""
    if not str(name):
        raise UsageError("the output path is empty")
    path = pathlib.Path(name)
    if str(name).endswith(("/", os.sep)):
        raise UsageError(f"{name} names a directory: give a file name")
    if path.suffix.lower() not in formats:
        raise UsageError(f"unknown output type {path.suffix!r} for {path}: use {', '.join(formats)}")
    if path.is_dir():
        raise UsageError(f"{path} is a directory")
    parent = path.parent if str(path.parent) else pathlib.Path(".")
    if not parent.is_dir():
        raise UsageError(f"no such directory: {parent}")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError(f"cannot write to {parent}")
    return path


def _numeric(array, path):
    if array.dtype.kind not in "biuf":
        raise UsageError(f"{path} holds {array.dtype} values: expected a bool, integer or float array")
    return array


def _load(args):
    """Returns (array, spacing_zyx or None, origin_zyx or None), the pore value applied to an image."""
    array, spacing, origin = _load_raw(args)
    value = getattr(args, "pore_value", None)
    if value is not None:
        if array.dtype.kind not in "biu":
            raise UsageError(f"--pore-value needs an integer image, {args.input} holds {array.dtype} values")
        pore = array == value
        held = int(np.count_nonzero(pore))
        if held == 0 or held == pore.size:
            values = np.unique(array)
            shown = ", ".join(str(v) for v in values[:8]) + (", ..." if len(values) > 8 else "")
            raise UsageError(f"--pore-value {value}: {'no' if held == 0 else 'every'} voxel of {args.input} holds "
                             f"it (its values: {shown}); the pore value must mark the pore phase only")
        array = pore
    return array, spacing, origin


def _load_raw(args):
    if getattr(args, "slices", None):
        slices = sorted((pathlib.Path(p) for p in args.slices), key=_natural)
        return _read_slices(slices, "the slices given"), None, None
    path = pathlib.Path(args.input)
    if any(c in str(path) for c in "*?[") and not path.exists():
        return _read_slices(sorted(path.parent.glob(path.name), key=_natural), path), None, None
    if path.is_dir():
        if _is_zarr(path):
            return _read_zarr(path), None, None
        return _read_slices(sorted((p for p in path.iterdir() if p.suffix.lower() in _TIFF), key=_natural),
                            path), None, None
    if not path.is_file():
        raise UsageError(f"no such input file: {path}")
    try:
        return _read_input(path, args)
    except UsageError:
        raise
    except MemoryError:
        raise UsageError(f"cannot read {path}: it claims more data than fits in memory") from None
    except (ValueError, TypeError, OSError, EOFError, KeyError, zipfile.BadZipFile) as e:  # unreadable or corrupt
        text = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise UsageError(f"cannot read {path}: {text}") from None


_TIFF = (".tif", ".tiff")


def _natural(path):
    """slice_2 before slice_10."""
    import re

    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", path.name)]


def _is_zarr(path):
    return any((path / name).exists() for name in (".zarray", "zarr.json"))


def _read_zarr(path):
    """A Zarr array read into memory when it fits in half the available memory, else a pointer to --chunks."""
    import warnings

    try:
        import zarr
    except ImportError:
        raise UsageError("reading Zarr needs the zarr package: pip install zarr") from None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            array = zarr.open_array(str(path), mode="r")
    except Exception as e:  # Zarr raises many kinds for a broken store
        raise UsageError(f"cannot read {path} as a Zarr array: {_first_line(e)}") from None
    need = int(np.prod(array.shape)) * array.dtype.itemsize
    free = _available_memory()
    if free is not None and need > free // 2:
        raise UsageError(f"{path} holds {need / 2 ** 30:.1f} GiB, more than half the memory available "
                         f"({free / 2 ** 30:.1f} GiB): extract it in chunks, e.g. --chunks 256")
    return _numeric(np.asarray(array[...]), path)


def _available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _tifffile():
    try:
        import tifffile
    except ImportError:
        raise UsageError("reading TIFF needs the tifffile package: pip install tifffile") from None
    return tifffile


def _imread(path):
    """One TIFF file; a damaged one is a usage error naming it (tifffile logs a warning and returns nothing)."""
    import logging

    tifffile = _tifffile()
    log = logging.getLogger("tifffile")
    level = log.level
    log.setLevel(logging.CRITICAL + 1)  # it logs damage at ERROR too: the one line below says it
    try:
        array = tifffile.imread(path)
    except (ValueError, TypeError, OSError, EOFError, KeyError, IndexError) as e:
        text = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise UsageError(f"cannot read {path}: {text}") from None
    finally:
        log.setLevel(level)
    if array.size == 0:
        raise UsageError(f"cannot read {path}: it holds no image data (a damaged or empty TIFF)")
    return array


def _read_slices(files, where):
    """A stack of 2-D TIFF slices (a folder or a glob pattern), in natural name order, as (Nz, Ny, Nx)."""
    if not files:
        raise UsageError(f"no TIFF slices (.tif, .tiff) in {where}")
    for name in files:
        if name.suffix.lower() not in _TIFF:
            raise UsageError(f"several inputs are read as TIFF slices, one per z, but {name} is no .tif or .tiff "
                             "file (give one volume file, or the slices)")
    first = _imread(files[0])
    if first.ndim != 2:
        raise UsageError(f"{files[0]} holds a {first.ndim}-D image: a folder of slices needs one 2-D image each")
    out = np.empty((len(files),) + first.shape, first.dtype)
    out[0] = first
    for k, name in enumerate(files[1:], 1):
        page = _imread(name)
        if page.shape != first.shape:
            raise UsageError(f"{name} is {page.shape}, the first slice {first.shape}: all slices must be alike")
        out[k] = page
    return _numeric(out, where)


def _read_input(path, args):
    ext = path.suffix.lower()
    if ext in _TIFF:
        array = _imread(path)
        if array.ndim == 2:
            raise UsageError(f"{path} holds one 2-D image {array.shape}: vesk needs a 3-D volume (a multi-page TIFF, "
                             "or a folder of slices given as the input)")
        if array.ndim != 3:
            raise UsageError(f"{path} holds an image of shape {array.shape}: expected 3-D (pages, rows, columns)")
        return _numeric(array, path), None, None
    if ext == ".vti":
        import _vesk

        try:
            sdf, origin, spacing = _vesk.SDFReader.read_vti(str(path))
        except RuntimeError as e:
            if str(e).startswith("Could not open"):
                raise UsageError(str(e)) from None
            # not the core's one layout (a float32 SDF, raw appended): VTK's default zlib-compressed
            # files, segmented images of integer type, ascii or inline data (damaged files: one line)
            from .vtkxml import read_image

            array, origin, spacing = read_image(path)
            return _numeric(array, path), spacing, origin
        return sdf, spacing, origin
    if ext == ".npy":
        return _numeric(np.load(path, allow_pickle=False), path), None, None
    if ext == ".npz":
        with np.load(path, allow_pickle=False) as data:
            keys = list(data.keys())
            key = args.key or (keys[0] if len(keys) == 1 else ("im" if "im" in keys else None))
            if key is None or key not in keys:
                raise UsageError(f"{path} holds {keys}: choose one with --key")
            return _numeric(data[key], path), None, None
    if ext == ".raw":
        if not args.shape or not args.dtype:
            raise UsageError("a .raw input needs --shape Z Y X and --dtype")
        if any(n <= 0 for n in args.shape):
            raise UsageError("--shape needs three positive extents Z Y X")
        try:
            dtype = np.dtype(args.dtype)
        except TypeError:
            raise UsageError(f"unknown --dtype {args.dtype}") from None
        if dtype.kind not in "biuf":
            raise UsageError(f"--dtype {args.dtype}: expected a bool, integer or float type")
        count = math.prod(args.shape)
        if path.stat().st_size != count * dtype.itemsize:
            raise UsageError(f"{path} holds {path.stat().st_size} bytes, but --shape and --dtype need "
                             f"{count * dtype.itemsize}")
        return np.fromfile(path, dtype=dtype).reshape(args.shape), None, None
    if ext == ".zarr":
        raise UsageError(f"{path} is a file, not a Zarr array directory")
    raise UsageError(f"unsupported input type {path.suffix!r}: use .tif, .vti, .npy, .npz, .raw, .zarr or a folder "
                     "of TIFF slices")


def _require(*modules, what):
    """A missing optional package is one line before any work."""
    import importlib.util

    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        raise UsageError(f"{what} needs {', '.join(missing)}: pip install 'vesk[chunks]'")


def _periodic(args):
    """--periodic, --cut, or neither: the default of the input's kind (an image is cut, an SDF periodic)."""
    return True if args.periodic else (False if args.cut else None)


# options that only mean something for a chunked extraction
_CHUNK_OPTIONS = (("labels", "--labels"), ("memory_limit", "--memory-limit"), ("scheduler", "--scheduler"),
                  ("workdir", "--workdir"))
# options of `vesk extract --flow`, with their defaults there
_FLOW_OPTIONS = (("flow_axis", "--flow-axis", "x"), ("tol", "--tol", 1e-4),
                 ("max_iterations", "--max-iterations", 20000))


def _extract(args):
    from .api import extract

    for name, flag, default in _FLOW_OPTIONS:
        if getattr(args, name) is None:
            setattr(args, name, default)
        elif not args.flow:
            raise UsageError(f"{flag} works with --flow only")
    if args.flow and args.chunks:
        raise UsageError("--flow works without --chunks only: the Stokes solve holds the whole image")
    if args.chunks:
        _require("dask", "zarr", what="--chunks")
        return _extract_chunked(args)
    for name, flag in _CHUNK_OPTIONS:
        if getattr(args, name) is not None:
            raise UsageError(f"{flag} works with --chunks only")
    _use_workers(args)
    if args.output is not None:
        _check_output(args.output, SAVE_FORMATS)
    array, file_spacing, file_origin = _load(args)
    spacing = args.spacing or file_spacing or [1.0, 1.0, 1.0]
    origin = args.origin or file_origin or [0.0, 0.0, 0.0]
    if array.ndim != 3:
        raise UsageError(f"the input must be 3-D, got shape {array.shape}")
    from .merge import MergeRule

    try:
        merge = None if args.no_merge else MergeRule(saddle_ratio=args.merge_ratio)
    except ValueError as e:
        raise UsageError(f"--merge-ratio: {e}") from None
    if args.flow:
        if args.drop_isolated or args.min_pore_volume is not None:
            raise UsageError("--flow keeps every pore: --drop-isolated and --min-pore-volume do not apply")
        return _extract_flow(args, array, spacing, origin, merge)
    t0 = time.perf_counter()
    try:
        net = extract(array, spacing_zyx=spacing, origin_zyx=origin, periodic=_periodic(args),
                      progress=_progress(args.quiet, array.size), merge=merge, drop_isolated=args.drop_isolated,
                      min_pore_volume=args.min_pore_volume, length_unit=args.length_unit,
                      trust_spacing=args.trust_spacing)
    except (ValueError, TypeError) as e:
        raise UsageError(str(e)) from None
    net.provenance["input"]["name"] = str(args.input)
    net.timings["total"] = time.perf_counter() - t0
    return _report(net, args, [f"vesk extract: {args.input}  shape {tuple(array.shape)}  spacing_zyx {tuple(spacing)}"])


def _use_workers(args):
    """--workers of a single call: worker threads, set before the core starts."""
    from .workers import set_workers

    if getattr(args, "workers", None) is None:
        return
    try:
        set_workers(args.workers)
    except ValueError:
        raise UsageError("--workers needs a positive number of workers") from None


def _unit_note(net):
    if net.length_unit == "unit":
        print("vesk: note: the spacing's unit is not given (e.g. --length-unit um): lengths are reported in 'unit' "
              "and permeabilities not in mD", file=sys.stderr)


def _solve(args, array, spacing, origin, axis, periodic=None):
    """The Stokes solution of a loaded input, with progress on stderr unless quiet."""
    from .stokes import stokes

    periodic = args.periodic if periodic is None else periodic
    try:
        return stokes(array, axis=axis, spacing_zyx=spacing, origin_zyx=origin, periodic=periodic, tol=args.tol,
                      max_iterations=args.max_iterations, progress=not args.quiet and array.size > 32 ** 3,
                      length_unit=args.length_unit)
    except (ValueError, TypeError) as e:
        raise UsageError(str(e)) from None


def _stokes(args):
    """`vesk stokes`: the Stokes flow of an image, its permeability, the fields."""
    from .stokes import FIELD_FORMATS

    _use_workers(args)
    if args.output is not None:
        _check_output(args.output, FIELD_FORMATS)
    if args.network is not None:
        _check_output(args.network, SAVE_FORMATS)
    array, file_spacing, file_origin = _load(args)
    spacing = args.spacing or file_spacing or [1.0, 1.0, 1.0]
    origin = args.origin or file_origin or [0.0, 0.0, 0.0]
    result = _solve(args, array, spacing, origin, args.axis)
    if args.output is not None:
        result.save(args.output)
    net = None
    if args.network is not None:
        from .api import flow

        net = flow(result)
        net.save(args.network)
    print(f"vesk stokes: {args.input}  shape {tuple(array.shape)}  spacing_zyx {tuple(spacing)}")
    print(result)
    if args.output is not None:
        print(f"fields written to {args.output}")
    if net is not None:
        print(f"flow network ({net.n_pores} pores, {net.n_throats} throats) written to {args.network}")
    return 0 if result.converged else 1


def _extract_flow(args, array, spacing, origin, merge):
    """`vesk extract --flow`: the network, the Stokes solution on the same grid, and the flow data carried onto
    the network's pores."""
    from .api import extract, flow
    from .permeability import permeability

    t0 = time.perf_counter()
    try:
        net = extract(array, spacing_zyx=spacing, origin_zyx=origin, periodic=_periodic(args),
                      progress=_progress(args.quiet, array.size), merge=merge, length_unit=args.length_unit,
                      trust_spacing=args.trust_spacing)
    except (ValueError, TypeError) as e:
        raise UsageError(str(e)) from None
    t_net = time.perf_counter() - t0
    net.provenance["input"]["name"] = str(args.input)
    result = _solve(args, array, spacing, origin, args.flow_axis, net.periodic)
    t0 = time.perf_counter()
    flow_net = flow(result, network=net)
    flow_net.merge_info = net.merge_info
    flow_net.provenance = net.provenance
    flow_net.timings = {"network": t_net, **result.timings, "flow data": time.perf_counter() - t0}
    code = _report(flow_net, args, [f"vesk extract --flow: {args.input}  shape {tuple(array.shape)}  spacing_zyx "
                                    f"{tuple(spacing)}", str(result)])
    k = permeability(flow_net, axis=args.flow_axis, model="flow")
    print(f"network permeability (flow-calibrated conductances) along {args.flow_axis}: {k.k:.6g} {k.unit}"
          + (f" = {k.millidarcy:.6g} mD" if k.millidarcy is not None else "")
          + f"  (Stokes {result.k:.6g}, ratio {k.k / result.k if result.k else float('nan'):.4f})")
    return code if result.converged else 1


def _report(net, args, heading=()):
    """The saved network, the summary and the permeability of an extraction; the exit code."""
    if args.output is not None:  # saved before anything is printed: a closed stdout must not lose it
        try:
            net.save(args.output)
        except OSError as e:
            print(f"vesk: error: cannot write {args.output}: {e.strerror or e}", file=sys.stderr)
            return 1
    for line in heading:
        print(line)
    print(net.summary())
    if args.output is not None:
        print(f"network written to {args.output}")
    elif not args.quiet:
        print("vesk: note: no -o/--output given, so the network was not saved", file=sys.stderr)
    if not args.quiet:
        _unit_note(net)
    if args.permeability:
        _print_permeability(net, None, DEFAULT_MODEL, None)  # the network's own unit
    return 0


def _extract_chunked(args):
    """`vesk extract --chunks`: the chunked extraction, here or on a Dask cluster."""
    from .chunked import extract_chunked
    from .merge import MergeRule

    if args.output is not None:
        _check_output(args.output, SAVE_FORMATS)
    try:  # before any work
        check_drop_options(args.drop_isolated, args.min_pore_volume)
    except ValueError as e:
        raise UsageError(str(e)) from None
    chunks = args.chunks[0] if len(args.chunks) == 1 else args.chunks
    if len(args.chunks) not in (1, 3) or min(args.chunks) < 1:
        raise UsageError("--chunks needs one or three positive sizes (Z Y X)")
    if args.workers is not None and args.workers < 1:  # 0 workers would wait forever for one
        raise UsageError("--workers needs a positive number of processes")
    if args.workers is not None and args.scheduler:
        raise UsageError("--workers and --scheduler exclude each other")
    memory_limit = "auto"
    if args.memory_limit is not None:
        from dask.utils import parse_bytes

        try:
            memory_limit = parse_bytes(args.memory_limit)
        except (ValueError, TypeError):
            memory_limit = 0
        if not memory_limit or memory_limit < 0:
            raise UsageError(f"--memory-limit {args.memory_limit}: expected a size such as 6GB")
    path = pathlib.Path(args.input)
    # the targets before the input is read: an unusable one was found only at the end, or as an OS error
    from .chunked import _check_labels_path, _check_workdir, _make_dirs, _remove_made_dirs

    made = []
    try:
        if args.workdir is not None:
            made = _check_workdir(args.workdir, str(path) if path.is_dir() else None)
        if args.labels is not None:
            _check_labels_path(args.labels, str(path) if path.is_dir() else None, args.workdir)
    except ValueError as e:
        raise UsageError(str(e)) from None
    file_spacing = file_origin = None
    streamed = path.suffix.lower() == ".zarr" or _is_zarr(path) or (path.suffix.lower() == ".npy" and path.is_file())
    if streamed and args.pore_value is not None:
        raise UsageError("--pore-value with --chunks needs an input read into memory (TIFF, .npz, .raw): a Zarr or "
                         ".npy input must hold the image as pore = 1")
    if path.suffix.lower() == ".zarr" or _is_zarr(path):
        if not path.exists():
            raise UsageError(f"no such input: {path}")
        _check_zarr(path)
        source = str(path)
    elif path.suffix.lower() == ".npy" and path.is_file():
        try:
            source = _numeric(np.load(path, mmap_mode="r", allow_pickle=False), path)
        except (ValueError, OSError) as e:
            raise UsageError(f"cannot read {path}: {e}") from None
    else:
        source, file_spacing, file_origin = _load(args)
    spacing = args.spacing or file_spacing or [1.0, 1.0, 1.0]
    origin = args.origin or file_origin or [0.0, 0.0, 0.0]
    try:
        merge = None if args.no_merge else MergeRule(saddle_ratio=args.merge_ratio)
    except ValueError as e:
        raise UsageError(f"--merge-ratio: {e}") from None
    client = cluster = None
    t0 = time.perf_counter()
    # a missing work directory is made here, so that the scratch labels below go into it too; it goes again
    # at the end when empty
    _make_dirs(made)
    # without --labels the label volume is not wanted: it goes into a directory removed at the end
    scratch = None if args.labels is not None else tempfile.mkdtemp(prefix="vesk-labels-", dir=args.workdir)
    # an interrupted gather leaves the client's waiting tasks failed, which asyncio reports by the dozen as
    # "Task exception was never retrieved": the interruption is said in one line instead
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        if args.scheduler:
            from dask.distributed import Client

            try:
                client = Client(args.scheduler, timeout="20s")
            except (OSError, ValueError, TypeError) as e:  # TimeoutError is an OSError
                raise ClusterError(f"cannot reach the Dask scheduler at {args.scheduler}: "
                                   f"{_first_line(e)}") from None
        elif args.workers:
            _require("distributed", what="--workers with --chunks")
            from dask.distributed import Client, LocalCluster

            with _interrupt_deferred():
                cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       memory_limit=memory_limit, dashboard_address=None)
                client = Client(cluster)
        try:
            net = extract_chunked(source, chunks=chunks, spacing_zyx=spacing, origin_zyx=origin,
                                  periodic=_periodic(args), client=client,
                                  labels=args.labels or os.path.join(scratch, "labels.zarr"), merge=merge,
                                  drop_isolated=args.drop_isolated, min_pore_volume=args.min_pore_volume,
                                  length_unit=args.length_unit,
                                  progress=_progress(args.quiet, _size_of(source)), workdir=args.workdir,
                                  trust_spacing=args.trust_spacing)
        except (ValueError, TypeError) as e:
            raise UsageError(str(e)) from None
        net.provenance["input"]["name"] = str(args.input)
        net.timings["total"] = time.perf_counter() - t0
        info = net.chunk_info
        boxes = "" if info["box_shape"] == info["chunk_shape"] else f", worked in boxes of {info['box_shape']}"
        count = info["chunks"]
        heading = [f"vesk extract: {args.input}  shape {net.shape}  spacing_zyx {tuple(spacing)}  chunks "
                   f"{info['chunk_shape']}{boxes} ({count} box{'es' if count != 1 else ''})"]
        if args.labels is not None:
            heading.append(f"labels written to {args.labels}")
        return _report(net, args, heading)
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
        _remove_made_dirs(made)


class _interrupt_deferred:
    """Ctrl-C while a local cluster starts is taken once it has started: Dask swallows an interrupt at some
    points of its start-up (the run then went on and ended with exit 0) and prints tracebacks at others, while
    a started cluster closes cleanly."""

    def __enter__(self):
        self.hit = False
        self.previous = signal.getsignal(signal.SIGINT)
        if self.previous is not signal.default_int_handler:  # not the main thread, or already handled
            self.previous = None
            return self
        signal.signal(signal.SIGINT, self._note)
        return self

    def _note(self, signum, frame):
        self.hit = True

    def __exit__(self, kind, value, tb):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
        if self.hit and kind is None:
            raise KeyboardInterrupt
        return False


def _check_zarr(path):
    """A Zarr input that cannot be opened is a usage error, found before any work."""
    import warnings

    import zarr

    try:
        with warnings.catch_warnings():  # its complaints about a store end in the one line below
            warnings.simplefilter("ignore")
            array = zarr.open_array(str(path), mode="r")
    except Exception as e:  # Zarr raises many kinds for a broken store
        raise UsageError(f"cannot read {path} as a Zarr array: {_first_line(e)}") from None
    if array.ndim != 3:
        raise UsageError(f"the input must be 3-D, got shape {array.shape}")


def _first_line(e):
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def _print_permeability(net, axis, model, length_unit, boundary=None):
    from .permeability import permeability

    try:
        result = permeability(net, axis=axis, model=model, length_unit=length_unit, boundary=boundary)
    except ValueError as e:
        raise UsageError(str(e)) from None
    print(result)


def _permeability(args):
    net = _read_network(args.network)
    _print_permeability(net, args.axis, args.model, args.length_unit, args.boundary)
    return 0


def _read_network(name):
    from .io import load

    path = pathlib.Path(name)
    if not path.exists():
        raise UsageError(f"{path}: no such file")
    if not path.is_file() or path.suffix.lower() not in SAVE_FORMATS:
        raise UsageError(f"{path}: expected a network file ({', '.join(SAVE_FORMATS)}) written by vesk")
    try:
        return load(path, labels=False)  # neither command needs the label volume
    except (KeyError, ValueError, TypeError, OSError, EOFError, AttributeError, zipfile.BadZipFile) as e:
        text = str(e).splitlines()[0] if str(e) else type(e).__name__
        text = text[len(f"{path}: "):] if text.startswith(f"{path}: ") else text
        raise UsageError(f"{path} is not a vesk network file ({text})") from None


def _demo(args):
    from .api import extract
    from .samples import sphere_packing_sdf

    _use_workers(args)
    if args.size < 8:
        raise UsageError("--size must be at least 8")
    if not 0 <= args.seed < 2 ** 32:
        raise UsageError("--seed must lie in 0 .. 2**32 - 1")
    out = pathlib.Path(args.output)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise UsageError(f"cannot create {out}: {e.strerror}") from None
    say = _progress(args.quiet, args.size ** 3)
    if say:
        say("building the sample: periodic random sphere packing")
    t0 = time.perf_counter()
    sdf = sphere_packing_sdf(args.size, seed=args.seed)
    t_sample = time.perf_counter() - t0
    net = extract(sdf, progress=say)
    net.timings = {"sample": t_sample, **net.timings}
    saved = [net.save(out / "demo_network.npz"), net.save(out / "demo_network.vtu")]
    try:
        from .plot import plot_network

        saved.append(plot_network(net, out / "demo_network.png"))
    except ImportError:
        print("matplotlib is not installed: no picture", file=sys.stderr)
    print(f"vesk demo: periodic random sphere packing, {args.size}^3 voxels (seed {args.seed}), voxel units")
    print(net.summary())
    for path in saved:
        print(f"wrote {path}")
    return 0


def _plot(args):
    from .plot import plot_conductance, plot_network, same_pores

    _check_output(args.output, (".png", ".pdf", ".svg"))
    net = _read_network(args.network)
    if args.calibrated:
        flow_net = _read_network(args.calibrated)
        make = ("write the flow network with `vesk extract IMAGE --flow -o FLOW.npz`, with the options that made "
                "the network")
        if not same_pores(net, flow_net):
            raise UsageError(f"the pores of {args.calibrated} are not those of {args.network}: {make}")
        if "hydraulic_conductance" not in flow_net.throat_data:
            raise UsageError(f"{args.calibrated} holds no flow data: {make}")
        plot_conductance(net, flow_net, args.output)
    else:
        plot_network(net, args.output)
    print(f"wrote {args.output}")
    return 0


def _parser():
    from ._version import __version__

    parser = argparse.ArgumentParser(prog="vesk", description="Pore-network extraction from segmented images and SDFs.")
    parser.add_argument("--version", action="version", version=f"vesk {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    # x, y, z: x is the last array axis (PoreSpy calls the first array axis x)

    ex = sub.add_parser("extract", help="extract the pore network of a volume: .tif (multi-page), a folder or glob of "
                        "TIFF slices, .vti, .npy, .npz, .raw or .zarr")
    ex.add_argument("input", nargs="+", help="the volume; several names (a shell glob) are TIFF slices, one per z")
    ex.add_argument("--spacing", nargs=3, type=float, metavar=("Z", "Y", "X"),
                    help="voxel size (default: a .vti file's own, else 1; TIFF metadata is not read)")
    ex.add_argument("--origin", nargs=3, type=float, metavar=("Z", "Y", "X"),
                    help="grid origin (default: a .vti file's own, else 0)")
    cell = ex.add_mutually_exclusive_group()
    cell.add_argument("--periodic", action="store_true",
                      help="one periodic cell (the default for an SDF input)")
    cell.add_argument("--cut", action="store_true",
                      help="a cut sample: distances and basins stop at its faces (the default for an image)")
    ex.add_argument("--trust-spacing", action="store_true",
                    help="use --spacing even where an SDF's own scale contradicts it")
    ex.add_argument("--shape", nargs=3, type=int, metavar=("Z", "Y", "X"), help="shape of a .raw input")
    ex.add_argument("--dtype", help="element type of a .raw input, e.g. uint8 or float32")
    ex.add_argument("--key", help="array name inside a .npz input")
    ex.add_argument("--pore-value", type=int, metavar="V",
                    help="the value of pore voxels in an integer image (e.g. 255, or a label); all others are solid")
    ex.add_argument("-o", "--output", help="network file to write (.npz, .json, .vtu, .vtp); checked first")
    ex.add_argument("--quiet", action="store_true", help="no progress on stderr")
    merging = ex.add_mutually_exclusive_group()
    merging.add_argument("--no-merge", action="store_true",
                         help="keep the exact watershed: one pore per strict maximum of the distance field")
    merging.add_argument("--merge-ratio", type=float, default=DEFAULT_SADDLE_RATIO, metavar="X",
                         help="join a pore to its larger neighbour when their saddle is at least X times its "
                              f"radius (default {DEFAULT_SADDLE_RATIO}); pores inside a neighbour's inscribed "
                              "sphere are always joined")
    ex.add_argument("--drop-isolated", action="store_true",
                    help="remove pores without throats that touch no face of a cut sample and do not meet their "
                         "own periodic image")
    ex.add_argument("--permeability", action="store_true",
                    help=f"print the permeability (the default conduit model, {DEFAULT_MODEL}; all three axes)")
    ex.add_argument("--length-unit", help="unit of the spacing, e.g. um (reports; m/mm/um/nm also give mD)")
    ex.add_argument("--min-pore-volume", type=float, metavar="V",
                    help="remove pores whose region volume is below V (cube of the spacing's unit)")
    chunked = ex.add_argument_group("chunked extraction (Dask; the result equals the single call)")
    chunked.add_argument("--chunks", nargs="+", type=int, metavar="N",
                         help="work in chunks of N (or Z Y X) voxels; the input may also be a .zarr array")
    chunked.add_argument("--labels", metavar="PATH.zarr", help="where the label volume is written (Zarr)")
    chunked.add_argument("--workers", type=int, metavar="K",
                         help="worker threads (default: the cores this process may use); with --chunks, run on a "
                              "local Dask cluster of K processes")
    chunked.add_argument("--memory-limit", metavar="M", help="memory limit per local worker, e.g. 6GB")
    chunked.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster at this scheduler address")
    chunked.add_argument("--workdir", metavar="DIR", help="directory for intermediate arrays (shared by the workers)")
    flowing = ex.add_argument_group("flow (a Stokes solve on the image's own grid, then the network flow data)")
    flowing.add_argument("--flow", action="store_true",
                         help="also solve Stokes flow on the image's grid and write the network with per-throat "
                              "flow, pressure drop and flow-calibrated hydraulic conductance")
    # no defaults here: given without --flow they are refused, so they are filled in by _extract
    flowing.add_argument("--flow-axis", choices=["x", "y", "z"], help="direction of the flow (default x)")
    flowing.add_argument("--tol", type=float, help="relative tolerance on the permeability (default 1e-4)")
    flowing.add_argument("--max-iterations", type=int, help="most iterations of the Stokes solve (default 20000)")
    ex.set_defaults(run=_extract)

    st = sub.add_parser("stokes", help="Stokes flow through the pore space of a volume: permeability and fields")
    st.add_argument("input", nargs="+", help="the volume; several names (a shell glob) are TIFF slices, one per z")
    st.add_argument("--axis", choices=["x", "y", "z"], default="x", help="direction of the flow (x = last array axis)")
    st.add_argument("--spacing", nargs=3, type=float, metavar=("Z", "Y", "X"),
                    help="voxel size (default: a .vti file's own, else 1; TIFF metadata is not read)")
    st.add_argument("--origin", nargs=3, type=float, metavar=("Z", "Y", "X"),
                    help="grid origin (default: a .vti file's own, else 0)")
    st.add_argument("--periodic", action="store_true",
                    help="one periodic cell, driven by a body force (default: a cut sample between two reservoirs)")
    st.add_argument("--shape", nargs=3, type=int, metavar=("Z", "Y", "X"), help="shape of a .raw input")
    st.add_argument("--dtype", help="element type of a .raw input, e.g. uint8 or float32")
    st.add_argument("--key", help="array name inside a .npz input")
    st.add_argument("--pore-value", type=int, metavar="V",
                    help="the value of pore voxels in an integer image (e.g. 255, or a label); all others are solid")
    st.add_argument("--tol", type=float, default=1e-4, help="relative tolerance on the permeability (default 1e-4)")
    st.add_argument("--max-iterations", type=int, default=20000)
    st.add_argument("--length-unit", help="unit of the spacing, e.g. um (m/mm/um/nm also give mD)")
    st.add_argument("-o", "--output", help="fields to write (.npz, or .vti for ParaView); checked first")
    st.add_argument("--network", metavar="NET", help="also write the network flow data (.npz, .json, .vtu, .vtp): the "
                    "watershed's basins, one pore each, unmerged (vesk extract --flow gives the merged network's)")
    st.add_argument("--quiet", action="store_true", help="no progress on stderr")
    st.add_argument("--workers", type=int, metavar="K", help="worker threads (default: the cores this process may use)")
    st.set_defaults(run=_stokes)

    demo = sub.add_parser("demo", help="extract the network of a built-in random sphere packing")
    demo.add_argument("--size", type=int, default=128)
    demo.add_argument("--seed", type=int, default=0)
    demo.add_argument("-o", "--output", default="vesk-demo", help="directory for the network files and picture")
    demo.add_argument("--quiet", action="store_true")
    demo.add_argument("--workers", type=int, metavar="K", help="worker threads (default: the cores this process may use)")
    demo.set_defaults(run=_demo)

    perm = sub.add_parser("permeability", help="absolute permeability of a saved network")
    perm.add_argument("network", help="a network written by vesk (.npz, .json, .vtu, .vtp)")
    perm.add_argument("--axis", choices=["x", "y", "z"], help="one axis (x = last array axis); default all three")
    perm.add_argument("--model", choices=list(MODELS), default=DEFAULT_MODEL,
                      help="conduit conductances (flow: the hydraulic conductance of a network from vesk.flow)")
    perm.add_argument("--length-unit", help=f"unit of the spacing ({', '.join(LENGTH_UNITS)}; also 'microns'): "
                      "also gives mD")
    perm.add_argument("--boundary", choices=["faces", "pore_centres"],
                      help="a cut sample's pressures: on its faces, each face pore joined to them (default but for "
                           "cones_and_cylinders), or at the face pores' centres (OpenPNM's recipe)")
    perm.set_defaults(run=_permeability)

    plot = sub.add_parser("plot", help="draw pore and throat size distributions, coordination and the network")
    plot.add_argument("network", help="a network written by vesk (.npz, .json, .vtu, .vtp)")
    plot.add_argument("-o", "--output", required=True, help="picture to write, e.g. fig.png")
    plot.add_argument("--calibrated", metavar="FLOW_NETWORK",
                      help="instead: each conduit model's throat conductance against the Stokes-calibrated one, "
                           "from the flow network of the same image (`vesk extract IMAGE --flow -o FLOW.npz`, or "
                           "vesk.flow(stokes_result, network=net) saved) (log-log, median ratio, spread, K ratio)")
    plot.set_defaults(run=_plot)
    return parser


def _terminate(signum, frame):
    raise Terminated()


def _drop_stdout():
    """After stdout failed (closed pipe, full disk) nothing more goes there, not even the exit's flush."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _warn_in_one_line(message, category, filename, lineno, file=None, line=None):
    print(f"vesk: warning: {message}", file=sys.stderr, flush=True)


def main(argv=None):
    import warnings

    parser = _parser()
    args = parser.parse_args(argv)
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:  # clean up (partial files, work directories) first
        signal.signal(signal.SIGTERM, _terminate)
    shown = warnings.showwarning
    warnings.showwarning = _warn_in_one_line
    try:
        with warnings.catch_warnings():
            if getattr(args, "pore_value", None) == 0:
                # the pore phase was named as 0: the hint to do so would point back at the option just given
                warnings.filterwarnings("ignore", message=r"porosity .*: more pore than solid")
            return _main(args)
    finally:
        warnings.showwarning = shown


def _main(args):
    if isinstance(getattr(args, "input", None), list):
        # several inputs: the slices of one volume (a shell-expanded glob)
        args.slices = args.input if len(args.input) > 1 else None
        args.input = args.input[0] if len(args.input) == 1 else f"{args.input[0]} .. {args.input[-1]}"
    try:
        code = args.run(args)
        sys.stdout.flush()  # a failed write shows here, not as an ignored error at exit
        return code
    except UsageError as e:
        print(f"vesk: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("vesk: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print("vesk: terminated", file=sys.stderr)
        return 143
    except RuntimeError as e:
        print(f"vesk: extraction failed: {_first_line(e)}", file=sys.stderr)
        return 1
    except MemoryError:
        print("vesk: extraction failed: out of memory", file=sys.stderr)
        return 1
    except BrokenPipeError:  # output piped into a command that stopped reading (e.g. head)
        _drop_stdout()
        print("vesk: error: the output was closed before everything was written", file=sys.stderr)
        return 1
    except OSError as e:
        if e.filename is None:  # stdout itself (e.g. /dev/full)
            _drop_stdout()
        print(f"vesk: error: {e.strerror or e}{': ' + str(e.filename) if e.filename else ''}", file=sys.stderr)
        return 1
    except ClusterError as e:
        print(f"vesk: error: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # a last line of defence: one line, never a traceback
        print(f"vesk: error: {type(e).__name__}: {_first_line(e)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
