#pragma once

// The whole program: parses the arguments, runs one operation, prints its report and returns
// the process exit code.
int runApplication(int argc, char **argv);
