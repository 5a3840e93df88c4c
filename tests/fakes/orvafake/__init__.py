"""Fake devices of a public-address installation for the network lab, and
reference implementations for the tests.

Written from the wire formats and the algorithms as documented, never from
the library's code, so that a fault in the library's byte layout or
arithmetic shows up as a failing test.
"""
