#pragma once

// What the terminal or console on standard error is and can show: its width, UTF-8 text, the
// sequences that redraw a progress line.

// True when standard error is a terminal, so that a person may be watching it.
bool standardErrorIsTerminal();

// The width in columns of the terminal on standard error, read anew on each call so that a
// resized window is followed; 0 when it is not a terminal or does not say.
int standardErrorColumns();

// Makes a console show the program's UTF-8 output as the text it is; a Windows console reads it
// in a legacy code page otherwise. Nothing to do elsewhere.
void useUtf8ConsoleOutput();

// Makes the terminal on standard error act on the sequences that erase a line and move the
// cursor up, as a Windows console does only once asked; false where it cannot.
bool enableTerminalControlSequences();

// True when the terminal on standard error shows Ctrl+C where the cursor is, as "^C".
bool standardErrorEchoesInterrupt();
