// yarrok: the shared-nearest-neighbour graph. Start-up checks NumPy's type sizes, imports its
// array interface (the function returns new arrays) and binds plimso's row ranges, which the
// import requires of the table although the function never calls them.
#define VELTO_NUMPY_OWNER
#include "common/numpy.hpp"

#include "common/module.hpp"
#include "plimso/table.hpp"
#include "yarrok/functions.hpp"

namespace velto::yarrok {
namespace {

void exec(ModuleBuilder& m) {
    check_numpy_type_sizes();
    plimso::bind({plimso::Entry::get_thread_offset_int32, plimso::Entry::get_thread_offset_int64});
    import_numpy_array_interface();
    add_yarrok(m);
}

}  // namespace
}  // namespace velto::yarrok

VELTO_MODULE(yarrok, velto::yarrok::exec)
