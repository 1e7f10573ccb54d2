"""Progress of long calls: one reporter for every stage of the package and the command line."""
import sys
import time


def stage_reporter(progress, stream=None):
    """A callable taking a stage's text: ``progress`` itself when callable, a printer of the stage and the
    elapsed time on stderr for ``True``, a no-op for ``None``/``False``."""
    if progress is None or progress is False:
        return lambda text: None
    if callable(progress):
        return progress
    if progress is True:
        start = time.perf_counter()

        def say(text):
            print(f"[vesk {time.perf_counter() - start:7.2f}s] {text}", file=stream or sys.stderr, flush=True)

        return say
    raise TypeError(f"progress must be True, False, None or a callable, got {progress!r}")
