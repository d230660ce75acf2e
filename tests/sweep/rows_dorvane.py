"""Sweep rows of dorvane (see README.md)."""

PENDING = "dorvane's argument checks and rows land together"
ROWS = []
