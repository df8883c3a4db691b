// Process entry of korven-core. The start-up sequence is filled in by the command-line module.
#include <cstdio>

int main() {
  std::fputs("korven-core: not yet assembled\n", stderr);
  return 1;
}
