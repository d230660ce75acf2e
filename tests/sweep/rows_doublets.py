"""Sweep rows of doublets (see README.md): 2 cells over 3 chosen genes ({0, 1} and {1, 2}), a
gene choice among 3 genes of 4 cells, and calls of 3 cells mapped to 3 full-dataset rows."""

import numpy as np

from tests.sweep.table import Row

I32, U8, U32, F32 = np.int32, np.uint8, np.uint32, np.float32
GENES = "column numbers at or above the rows of S are the caller's (a pass over indices would find them)"
ROWS_OF = "full-dataset rows at or above the output's length are the caller's (a pass over batch_indices would find them)"


def pattern():
    return dict(indices=np.array([0, 1, 1, 2], I32), indptr=np.array([0, 2, 4], I32))


ROWS = [
    Row("get_quenbys", lambda: dict(
        all_detection_counts=np.array([1, 2, 3], U32), detection_counts=np.zeros(2, U32), ps=np.zeros(2, F32),
        quenbys=np.zeros(2, U32), distances=np.zeros(2, F32), num_cells=4, num_total_genes=3, num_genes=2)),
    Row("compute_obs", lambda: dict(detection_counts=np.array([1, 2, 1], U32), **pattern(),
                                    obs=np.zeros((3, 3), U32), num_threads=2)),
    Row("compute_S", lambda: dict(obs=np.ones((3, 3), U32), ps=np.full(3, 0.5, F32), num_cells=2,
                                  S=np.zeros((3, 3), F32), num_threads=2)),
    Row("compute_cxds", lambda: dict(**pattern(), S=np.zeros((3, 3), F32), cxds_scores=np.zeros(2, F32), num_threads=2),
        contract={"S:short": GENES, "S:empty": GENES}),
    Row("get_simulated_doublets_max_nnz", lambda: dict(indptr=pattern()["indptr"], num_cells=2, seed=1)),
    Row("simulate_doublets", lambda: dict(data=np.array([1, 2, 1, 3], F32), **pattern(), sim_indices=np.zeros(8, I32),
                                          sim_indptr=np.zeros(3, I32), num_cells=2, seed=1)),
    Row("call_doublets", lambda: dict(
        cxds_scores=np.array([0.1, 0.9, 0.5], F32), median_cxds_score_sim=0.5, batch_indices=np.array([2, 0, 1], U32),
        doublet_indices=np.zeros(3, U32), singlets=np.zeros(3, U8), doublet_scores=np.zeros(3, F32),
        doublet_fraction=0.5, num_threads=2),
        contract={"singlets:short": ROWS_OF, "singlets:empty": ROWS_OF, "doublet_scores:short": ROWS_OF}),
]
