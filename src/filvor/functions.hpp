// The registration of filvor's functions, called by module.cpp.
#pragma once

#include "common/module.hpp"

namespace velto::filvor {

// filvor_self, then filvor_cross.
void add_search_functions(ModuleBuilder&);

}  // namespace velto::filvor
