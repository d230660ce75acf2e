"""Sweep rows of quenby (see README.md)."""

PENDING = "quenby's argument checks and rows land together"
ROWS = []
