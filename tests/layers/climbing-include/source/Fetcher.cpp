#include "../zip/ZipFormat.h"
