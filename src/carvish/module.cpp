// carvish: community detection on the neighbour graph, at one resolution or many at once.
// Start-up holds the interpreter's print, binds plimso's random numbers and imports the names
// the interrupt watcher looks up at each call.
#include "carvish/functions.hpp"
#include "common/list_arguments.hpp"
#include "common/module.hpp"
#include "plimso/table.hpp"

namespace velto::carvish {

PyObject* print_function = nullptr;

namespace {

void exec(ModuleBuilder& m) {
    PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (!print) {
        PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
        throw python_error();
    }
    print_function = Py_NewRef(print);
    plimso::bind({plimso::Entry::srand, plimso::Entry::randint});
    m.set("threading", ModuleBuilder::import("threading"));
    m.set("set_wakeup_fd", import_attribute("signal", "set_wakeup_fd"));
    m.set("socketpair", import_attribute("socket", "socketpair"));
    add_carvish(m);
    add_carvish_multiresolution(m);
}

}  // namespace
}  // namespace velto::carvish

VELTO_MODULE(carvish, velto::carvish::exec)
