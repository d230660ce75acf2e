// The Python-visible functions of harmonize, added to the module in this order by module.cpp.
#pragma once

#include "common/module.hpp"

namespace velto::harmonize {

void add_harmony(ModuleBuilder& m);           // harmony.cpp
void add_harmony_original(ModuleBuilder& m);  // harmony_original.cpp
void add_label_transfer(ModuleBuilder& m);    // label_transfer.cpp
void add_normalize_rows(ModuleBuilder& m);    // normalize.cpp

}  // namespace velto::harmonize
