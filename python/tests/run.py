"""Runs test files with pytest where the interpreter has it, else with the
standard library's unittest (the tests are unittest cases, which both run).

    python3 python/tests/run.py python/tests/test_memory.py ...
"""
import importlib.util
import sys
import unittest
from pathlib import Path


def main(files):
    if importlib.util.find_spec("pytest") is not None:
        import pytest

        return pytest.main(["-q", "-rs", "-p", "no:cacheprovider", *files])
    print("pytest is not installed: running the tests with unittest")
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for file in files:
        path = Path(file).resolve()
        suite.addTests(loader.discover(str(path.parent), pattern=path.name))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
