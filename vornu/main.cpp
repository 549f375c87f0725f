/*
 * Runs the decompressor; VornuMain's return value becomes the process exit status.
 */
#include "vornu/vornu.h"

int main(int argc, char** argv) { return vornu::VornuMain(argc, argv); }
