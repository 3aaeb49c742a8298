/*
 * Queries the descriptor of standard error for being a terminal and for its width.
 */
#include "Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

int standardErrorColumns()
{
    struct winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return int(size.ws_col);
}
