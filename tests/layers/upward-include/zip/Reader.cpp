#include "update/UpdateTransaction.h"
