// The Python-visible function of ostrin, added to the module by module.cpp.
#pragma once

#include "common/module.hpp"

namespace velto::ostrin {

void add_irlba(ModuleBuilder& module);

}  // namespace velto::ostrin
