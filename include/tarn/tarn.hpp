// Umbrella header of the tarn compiler library.
#pragma once

#include "tarn/attention.hpp"
#include "tarn/compile.hpp"
#include "tarn/compose.hpp"
#include "tarn/encoder.hpp"
#include "tarn/error.hpp"
#include "tarn/exchange.hpp"
#include "tarn/gemm.hpp"
#include "tarn/gemm_compose.hpp"
#include "tarn/graph.hpp"
#include "tarn/log.hpp"
#include "tarn/lowering.hpp"
#include "tarn/memory.hpp"
#include "tarn/rowwise.hpp"
#include "tarn/schedule.hpp"
#include "tarn/verify.hpp"
