"""Sweep rows of zelbo (see README.md)."""

PENDING = "zelbo's argument checks and rows land together"
ROWS = []
