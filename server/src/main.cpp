#include <cstdio>

int main() {
  std::puts("tarnwell-server: the API server is not built yet");
  return 0;
}
