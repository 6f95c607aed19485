"""Stand-in for Rhino's scriptcontext: the active document (see standin.py)."""
doc = None
