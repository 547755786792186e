// Large pages for the program's own memory.
#pragma once

namespace tarn::tool {

// A whole-card plan is hundreds of megabytes of small records, each written soon after its
// memory is taken. Where the system gives large pages only to memory that asks for them,
// a fault for every small page as it is first touched can cost more than the planning
// itself (on a virtual machine: a 4096-cube GEMM planned in 234 ms with small pages, 39 ms
// with large ones). The C library's allocator asks for them only when its tunable says so
// at start-up, so this runs the program again, once, with the tunable added to the
// environment. Nothing happens when the environment already sets the tunable either way,
// or off Linux with the GNU C library; if the program cannot be run again, it goes on in
// this process as it was, with the environment unchanged.
void restart_with_large_pages(char** argv);

}  // namespace tarn::tool
