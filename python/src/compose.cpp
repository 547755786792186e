// Schedule composition. Python schedules are immutable, so composing returns a new parent
// instead of moving the child into the caller's: a failed call leaves both untouched.
#include <tarn/compose.hpp>

#include "bindings.hpp"

namespace tarn::python {

void bind_compose(py::module_& m) {
    m.def(
        "append_child_schedule",
        [](const Schedule& parent, const Schedule& child) {
            return edited(parent, [&](Schedule& composed) {
                Schedule moved = child;
                return append_child_schedule(composed, moved);
            });
        },
        py::arg("parent"), py::arg("child"),
        "Returns `parent` followed by `child`: the child's phases and allocations shifted by\n"
        "the parent's phase count, peak SRAM raised per tile. Both arguments are unchanged.\n"
        "Raises CompileError (Graph) for different tile counts or overflowing phase numbers.\n"
        "Releases the GIL.");
}

}  // namespace tarn::python
