// Windows keeps the advice of its own messages: no reason is named.

#include "SystemError.h"

Outcome lastSystemError()
{
    return Outcome();
}
