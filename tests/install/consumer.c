/* A host built against the installed package. */
#include <orvasdk.h>
#include <stdio.h>

int main(void) {
  if (Orva_SetNodeID(9501) != 0) return 1;
  if (Orva_SetNodeID(42) != -1) return 2;
  if (Orva_Deinitialize() != 0) return 3;
  puts("consumer ok");
  return 0;
}
