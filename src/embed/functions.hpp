// The registration of embed's functions, called by module.cpp in the order of creation. Each is
// defined in the file of its concern.
#pragma once

#include "common/module.hpp"

namespace velto::embed {

void add_sample_mid_near_pairs(ModuleBuilder&);
void add_pacmap(ModuleBuilder&);
void add_localmap(ModuleBuilder&);
void add_umap_fuzzy_weights(ModuleBuilder&);
void add_umap_optimize(ModuleBuilder&);

}  // namespace velto::embed
