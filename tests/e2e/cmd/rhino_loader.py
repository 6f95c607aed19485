"""Runs an installed Rhino start-up loader as Rhino runs the command
-_RunPythonScript at its start, with the stand-in Rhino modules of
tests/e2e/rhino, then turns Rhino's main loop until it is ended.
    python3 rhino_loader.py LOADER"""
import os
import runpy
import sys

sys.path.insert(0, os.path.join(os.environ["OMBIX_SOURCE_DIR"], "tests/e2e/rhino/standin"))
import standin  # noqa: E402

standin.reset()
runpy.run_path(sys.argv[1], run_name="__main__")
# Rhino runs the loader again at its next start; the second run only connects.
runpy.run_path(sys.argv[1], run_name="__main__")
print("loaded", flush=True)
standin.run_until(lambda: False, 300)
