// Entry point of memfit.
#include "tool/memfit/memfit.h"

int main(int argc, char** argv) { return memfit::memfit_main(argc, argv); }
