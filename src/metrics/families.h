#pragma once

// The four metric families. Each owns a store (its metrics under its prefix),
// runs its probes in Collect(config) and writes the values into the store.

#include "metrics/http_metrics.h"
#include "metrics/mtr_metrics.h"
#include "metrics/ping_metrics.h"
#include "metrics/tcp_metrics.h"
