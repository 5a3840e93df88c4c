#pragma once

#include "core/orva_control_app.h"

// The common frame of the exports: start the library on first use, and give
// -1 when it cannot start.
#define ORVA_FRAME()                        \
  do {                                      \
    if (!g_app.EnsureStarted()) return -1; \
  } while (0)
