/* The static OpenSSL archives come from a newer glibc, whose headers redirect
   strtol to __isoc23_strtol. Forward it to this glibc's strtol. */
#include <stdlib.h>

long __isoc23_strtol(const char *nptr, char **endptr, int base) {
  return strtol(nptr, endptr, base);
}
