#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.
// The whole program: parses the arguments, runs one operation, prints its report and returns
// the process exit code.
int runApplication(int argc, char **argv);
