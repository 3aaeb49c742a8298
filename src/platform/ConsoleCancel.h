#pragma once

// Platform: every system call of the program, behind small functions named for what they do.

// Makes Ctrl+C (SIGINT) store 1 into CancelFlag instead of ending the process. Every other
// signal keeps its default handling.
void installConsoleCancelHandler();
