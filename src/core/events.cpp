#include "core/events.h"

// The station event threads arrive with the station status reports; until
// then there is nothing to report.
void StartEventThreads(COrvaControlApp* /*app*/) {}
