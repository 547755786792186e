// Schedule composition: running one planned kernel after everything already in a parent.
//
// Kernel planners build self-contained schedules whose phases start at 0. Composition
// moves a child's phases and allocations to the end of a parent and shifts every phase
// number in them (lifetimes, staging phases, compute operation numbers) by the parent's
// phase count. Storage resident for the whole program (live 0 to LIVE_FOREVER) stays so;
// an open end stays open. Tensor identifiers are not touched: the child must already use
// the parent's tensor numbering.
#pragma once

#include "tarn/error.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// Moves the child's allocations and phases, shifted, after the parent's, leaving the
// child's two arrays empty, and raises the parent's peak_sram to the child's per tile; the
// child's layouts, tile_count and peak_sram stay. Fails with Graph "cannot append a
// schedule to itself" when both are one object, "composed schedules have different tile
// counts", "allocation phase overflow", "staging phase overflow" or "operation ID
// overflow"; on failure neither schedule has changed.
Result<void> append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace tarn
