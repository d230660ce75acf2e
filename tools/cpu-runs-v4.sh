#!/usr/bin/env bash
# Exit status 0 when this machine runs x86-64-v4 code: every AVX-512 feature of the level among
# the CPU flags the kernel lists, which it lists only when it saves their registers.
set -u
for flag in avx512f avx512bw avx512cd avx512dq avx512vl; do
  grep -qw "$flag" /proc/cpuinfo || exit 1
done
