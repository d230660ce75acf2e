"""velto compiled core built for the x86-64-v4 instruction-set level (AVX-512)."""
