// The registration of yarrok's function, called by module.cpp.
#pragma once

#include "common/module.hpp"

namespace velto::yarrok {

void add_yarrok(ModuleBuilder&);

}  // namespace velto::yarrok
