"""velto compiled core: extension modules built for two x86-64 instruction-set levels."""
