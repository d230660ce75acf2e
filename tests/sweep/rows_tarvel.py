"""Sweep rows of tarvel (see README.md)."""

PENDING = "tarvel's argument checks and rows land together"
ROWS = []
