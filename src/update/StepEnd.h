#pragma once

// How one step of a run ended, as a value: Ok, or the exit code that ends the run; with the
// outcome the front end words either way (Ok steps may have something to say, such as
// "installed").

#include "core/ExitCode.h"
#include "core/Outcome.h"

struct StepEnd
{
    ExitCode code = ExitCode::Ok;
    Outcome outcome;

    bool failed() const { return code != ExitCode::Ok; }
};

// A step that ends the run with this code and outcome.
inline StepEnd stepFailed(ExitCode code, Outcome outcome)
{
    return { code, std::move(outcome) };
}
