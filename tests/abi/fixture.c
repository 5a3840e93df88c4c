/* A small library in several versions for the ABI check's own test: the
 * macro picks a change against the first version. */
#ifdef CHANGED_STRUCT
typedef struct { int first; long inserted; int second; } RECORD;
#else
typedef struct { int first; int second; } RECORD;
#endif

int fill(RECORD* r) { r->first = 1; r->second = 2; return 0; }

#ifdef CONST_INPUT
int take(const char* text) { return text ? text[0] : 0; }
#else
int take(char* text) { return text ? text[0] : 0; }
#endif

#ifndef REMOVED_EXPORT
int dropped(int x) { return x + 1; }
#endif

#ifdef ADDED_EXPORT
int added(int x) { return x - 1; }
#endif
