#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QStringList>

// Which layer's list an outcome comes from, so that the front end knows which of its tables
// words it.
enum class OutcomeDomain {
    None, // nothing to say
    Zip, // ZipFault, from the archive reader and the unpacking
    Config, // ConfigOutcome, from the settings
    Update, // UpdateOutcome, from the check, the transaction and the swap
};

// What a step found, as a value: its layer, its entry in that layer's list (an enum of the layer
// cast to int) and the texts its sentence names. Layers return these; only the front end turns
// them into the sentences a user reads.
struct Outcome
{
    OutcomeDomain domain = OutcomeDomain::None;
    int code = 0;
    QStringList details;

    bool isNone() const { return domain == OutcomeDomain::None; }
};
