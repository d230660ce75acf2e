// dorvane: trimmed-mean-of-M-values scaling of library sizes. Binds no table.
#include "common/module.hpp"

namespace velto::dorvane {

void add_calc_dorvane(ModuleBuilder& m);  // tmm.cpp

namespace {
void exec(ModuleBuilder& m) { add_calc_dorvane(m); }
}  // namespace

}  // namespace velto::dorvane

VELTO_MODULE(dorvane, velto::dorvane::exec)
