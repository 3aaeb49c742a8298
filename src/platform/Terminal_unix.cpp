// The terminal on POSIX systems: isatty, its window size and its echo settings.

#include "Terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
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

void useUtf8ConsoleOutput() { }

bool enableTerminalControlSequences()
{
    return true; // a terminal here takes them as they are
}

bool standardErrorEchoesInterrupt()
{
    struct termios settings = {};
    if (tcgetattr(STDERR_FILENO, &settings) != 0)
        return false;
    // All three are needed: ISIG makes Ctrl+C a signal, ECHO shows input and ECHOCTL writes
    // control characters in the ^C form.
    const tcflag_t needed = ISIG | ECHO | ECHOCTL;
    return (settings.c_lflag & needed) == needed;
}
