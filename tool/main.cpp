// Entry point of the size tool.
#include "tool/driver.h"

using namespace libmox;

int main(int argc, char** argv) { return size_main(argc, argv); }
