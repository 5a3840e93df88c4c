"""Fake devices of a public-address installation for the network lab.

Written from the wire formats alone, never from the library's code, so that a
fault in the library's byte layout shows up as a failing test.
"""
