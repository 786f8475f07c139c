#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (!quarvel::PrepareProcess()) return 1;
  return quarvel::RunQuarvel(argc, quarvel::ProgramArguments(argc, argv));
}
