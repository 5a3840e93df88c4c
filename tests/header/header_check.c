/* The public header must stand on its own in plain C. */
#include "orvasdk.h"

int orva_header_check(void) {
  ORVA_SLEEP_RECORD record = {0, 0, {0}, 0};
  Orva_SleepStart(&record);
  return Orva_SleepEnd(0, &record) >= 0 ? 0 : 1;
}
