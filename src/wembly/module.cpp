// wembly: parallel positioned reads of HDF5 datasets, chunks and variable-length strings from
// a file descriptor. Binds no table; creates NumPy arrays for the strings.
#define VELTO_NUMPY_OWNER
#include "common/module.hpp"
#include "common/numpy.hpp"
#include "common/list_arguments.hpp"

namespace velto::wembly {

void add_read_all_datasets(ModuleBuilder& m);  // read_all.cpp

namespace {

void exec(ModuleBuilder& m) {
    check_numpy_type_sizes();
    import_numpy_array_interface();
    m.set("threading", ModuleBuilder::import("threading"));
    m.set("set_wakeup_fd", import_attribute("signal", "set_wakeup_fd"));
    m.set("socketpair", import_attribute("socket", "socketpair"));
    add_read_all_datasets(m);
}

}  // namespace
}  // namespace velto::wembly

VELTO_MODULE(wembly, velto::wembly::exec)
