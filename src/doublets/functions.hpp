// The Python-visible functions of doublets, added to the module in this order by module.cpp.
#pragma once

#include "common/module.hpp"

namespace velto::doublets {

void add_get_quenbys(ModuleBuilder& module);
void add_compute_obs(ModuleBuilder& module);
void add_compute_S(ModuleBuilder& module);
void add_compute_cxds(ModuleBuilder& module);
void add_simulated_doublets(ModuleBuilder& module);
void add_call_doublets(ModuleBuilder& module);

}  // namespace velto::doublets
