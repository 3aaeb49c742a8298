#pragma once

// Ctrl+C as a request to stop: the console's interrupt turned into the run's cancel flag.

// Makes Ctrl+C (SIGINT) store 1 into CancelFlag instead of ending the process. Every other
// signal keeps its default handling.
void installConsoleCancelHandler();
