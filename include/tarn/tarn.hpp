// Umbrella header of the tarn compiler library.
#pragma once

#include "tarn/error.hpp"
#include "tarn/exchange.hpp"
#include "tarn/graph.hpp"
#include "tarn/log.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"
