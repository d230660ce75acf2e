"""The README's demo runs end to end on a small generated dataset and prints its summary."""

import pytest

import demo


@pytest.mark.no_sanitizer  # the demo runs the CPU's best level, which the sanitizer build does not make
def test_demo_prints_summary(capsys):
    demo.main(["--cells", "1500", "--genes", "400", "--top-genes", "50", "--threads", "2"])
    out = capsys.readouterr().out
    for text in ("cells passing the mitochondrial filter", "MALAT1 present in", "TMM effective library sizes",
                 "highly variable genes (seurat_v3)", "total"):
        assert text in out
