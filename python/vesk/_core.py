"""The compiled core, imported at its first use rather than with the package.

The core starts its thread pool when it is imported, with the worker count it finds in the environment
then; importing it late lets ``import vesk`` (and ``vesk --workers``) set that count first.
"""
import importlib


class _Core:
    __slots__ = ()

    def __getattr__(self, name):
        return getattr(importlib.import_module("_vesk"), name)

    def __repr__(self):
        return "<the _vesk core, imported at its first use>"


core = _Core()
