#include "driver/driver.h"

int main(int argc, char** argv) { return quarvel::RunQuarvel(argc, argv); }
