/*
 * Runs the compressor and exits with VornMain's result; failures never return here.
 */
#include "vorn/vorn.h"

int main(int argc, char** argv) { return vorn::VornMain(argc, argv); }
