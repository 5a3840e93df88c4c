"""Prints scipy.signal.firwin designs, one per argument "N:fc:window".

window is hamming, blackman or kaiser (beta 8.96). Output: one line per
design, the taps separated by spaces, with 9 significant digits.
"""
import sys

from scipy.signal import firwin

for arg in sys.argv[1:]:
    n, fc, win = arg.split(":")
    window = ("kaiser", 8.96) if win == "kaiser" else win
    taps = firwin(int(n), float(fc), window=window, scale=False)
    print(" ".join("%.9e" % t for t in taps))
