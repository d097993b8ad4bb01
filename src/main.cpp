#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--internal-test-listener-support") == 0) {
    std::puts("vesk-test-listener-v1");
    return 0;
  }
  std::fputs("Error: the command line is not available in this build\n", stderr);
  return 1;
}
