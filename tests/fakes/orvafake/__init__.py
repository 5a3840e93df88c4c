"""Fake devices and reference implementations for the orvasdk tests.

Written from the wire formats and the algorithms as documented, never from
the library's code, so that a mistake shared with the library cannot pass.
"""
