"""Kokkos labels in one hierarchy: profiling regions name a stage or a pipeline (``vesk::stage``, or
``vesk::stage::part``), kernels and views a step of a stage (``vesk::stage::step``), so that a profile
groups by stage."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
LITERAL = re.compile(r'"(vesk::[^"]*)"')
STEP = re.compile(r"^vesk::[a-z]+(_[a-z]+)*::[a-z][a-z0-9_]*$")
REGION = re.compile(r"^vesk::[a-z]+(_[a-z]+)*(::[a-z][a-z0-9_]*)?$")


def _labels():
    out = []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            for label in LITERAL.findall(line):
                out.append((f"{path.relative_to(SRC)}:{number}", label, "ProfilingRegion" in line))
    return out


def test_the_sources_hold_labels():
    labels = _labels()
    assert sum(region for *_, region in labels) >= 10
    assert sum(not region for *_, region in labels) >= 200


@pytest.mark.parametrize("where, label, region", _labels(), ids=lambda v: v if isinstance(v, str) else "")
def test_label_in_hierarchy(where, label, region):
    assert (REGION if region else STEP).match(label), f"{where}: {label!r}"
