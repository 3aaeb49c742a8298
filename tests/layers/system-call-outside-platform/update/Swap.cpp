#include "core/ExitCode.h"
#include <sys/stat.h>
