// The configured program of the launcher's end-to-end test: it does nothing until it
// is stopped, so that its process, name and environment can be looked at meanwhile.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
