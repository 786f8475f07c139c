/*
 * Exits with 1 when PrepareProcess fails, otherwise with RunQuarvel's exit status.
 */
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (!quarvel::PrepareProcess()) return 1;
  const char* const* arguments = quarvel::ProgramArguments(&argc, argv);
  return quarvel::RunQuarvel(argc, arguments);
}
