// The registration functions of plimso's Python-visible functions, one per function.
#pragma once
#include "common/module.hpp"

namespace velto::plimso {

void add_bin_count(ModuleBuilder& m);
void add_weighted_bin_count(ModuleBuilder& m);

}  // namespace velto::plimso
