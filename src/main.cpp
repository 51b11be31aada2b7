#include <cstdio>

int main(int, char**) {
  std::puts("Vellox 1.2.3 BETA");
  return 0;
}
