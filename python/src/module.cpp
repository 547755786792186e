// The tarn Python module: planning, inspection and lowering of TARN21 schedules.
#include "bindings.hpp"

// Defines the tarn extension module: it sets the docstring and then calls each bind_ function on
// the same module in turn. The order matters where a later binder builds on an earlier one. For
// example, bind_lowering attaches methods to the Schedule class that bind_schedule registers, so
// moving it ahead of bind_schedule would make import fail.
PYBIND11_MODULE(tarn, m) {
    m.doc() =
        "Plan, inspect and lower TARN21 tile programs for the brisa card.\n\n"
        "Build a Graph and compile() it, or call a kernel planner such as\n"
        "plan_blocked_gemm(); read the resulting Schedule (phases, transfers, commands,\n"
        "allocations, also as one numpy array), lower it with lower_exchanges() and\n"
        "lower_tile_programs() (or both at once with lower()), check it with verify_schedule(),\n"
        "and compare compiled results with encoder_reference(); run a planned GEMM on the\n"
        "host emulator with emulate().\n"
        "Failures raise tarn.CompileError; long calls release the GIL.";
    using namespace tarn::python;
    bind_errors(m);
    bind_graph(m);
    bind_schedule(m);
    bind_memory(m);
    bind_compile(m);
    bind_compose(m);
    bind_encoder(m);
    bind_gemm(m);
    bind_mlp(m);
    bind_attention(m);
    bind_rowwise(m);
    bind_gemm_compose(m);
    bind_attention_compose(m);
    bind_encoder_block(m);
    bind_lowering(m);
    bind_verify(m);
    bind_json(m);
    bind_emulate(m);
}
