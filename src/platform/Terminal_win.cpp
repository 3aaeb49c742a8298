// The console on Windows: its width, its output code page and its virtual-terminal mode.

#include "Terminal.h"

#include <cstdlib>
#include <windows.h>

namespace {

HANDLE standardError()
{
    return GetStdHandle(STD_ERROR_HANDLE);
}

} // namespace

bool standardErrorIsTerminal()
{
    // Only a console answers GetConsoleMode; a pipe or a file, as under a script, does not.
    DWORD mode = 0;
    return GetConsoleMode(standardError(), &mode) != 0;
}

int standardErrorColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(standardError(), &info))
        return 0;
    return int(info.srWindow.Right) - int(info.srWindow.Left) + 1;
}

namespace {

UINT previousOutputCodePage = 0;

void restoreOutputCodePage()
{
    SetConsoleOutputCP(previousOutputCodePage);
}

} // namespace

void useUtf8ConsoleOutput()
{
    // The code page belongs to the console, which outlives the program: it is put back at exit.
    previousOutputCodePage = GetConsoleOutputCP();
    if (previousOutputCodePage == 0 || previousOutputCodePage == CP_UTF8
        || !SetConsoleOutputCP(CP_UTF8))
        return;
    std::atexit(restoreOutputCodePage);
}

bool enableTerminalControlSequences()
{
    // Windows 10 and later consoles take the sequences in this mode; older ones refuse it.
    DWORD mode = 0;
    if (!GetConsoleMode(standardError(), &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        || SetConsoleMode(standardError(), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool standardErrorEchoesInterrupt()
{
    // The console echoes Ctrl+C as "^C" only in some hosts; a redraw from the start of the line
    // covers it either way.
    return false;
}
