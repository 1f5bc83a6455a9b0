#include "app/options.h"

int main(int argc, char** argv) {
  return redfinch::RunProgram(argc, argv);
}
