// The exchange encoder: everything tarn::exchange offers, in one include.
//
// error.hpp      ExchangeError, MAX_TRANSFER_WORDS
// words.hpp      instruction words, their advances, plan_event_cycles
// plans.hpp      Row, Plan, MulticastPlan, address patching, offsets
// topology.hpp   Topology, tile numbering, fabric timing, point and multicast plans
// program_builder.hpp  PlanProgramBuilder
#pragma once

#include "tarn/exchange/error.hpp"
#include "tarn/exchange/plans.hpp"
#include "tarn/exchange/program_builder.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/exchange/words.hpp"
