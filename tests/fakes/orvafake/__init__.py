"""Fake devices of a public-address installation for the network lab, and
reference implementations of its codecs.

Written from the wire formats and the algorithms as documented, never from
the library's code, so that a mistake shared with the library cannot pass.
"""
