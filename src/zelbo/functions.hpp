// The Python-visible functions of zelbo, added by module.cpp in this order.
#pragma once

#include "common/module.hpp"

namespace velto::zelbo {

void add_malat1_masks(ModuleBuilder& m);  // malat1_mask.cpp
void add_mito_masks(ModuleBuilder& m);    // mito_mask.cpp
void add_metrics(ModuleBuilder& m);       // metrics.cpp

}  // namespace velto::zelbo
