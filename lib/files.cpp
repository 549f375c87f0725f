// The file functions: written once the shared output module has landed.
#include "lib/vorn.h"
