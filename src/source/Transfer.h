#pragma once

// One fetch call run to its end: its requests, the redirects it follows, and the waits and
// tries again that the retry rules and the budget allow.

#include "HttpFetcher.h"

struct TransferPlan;

// The call the plan describes, from the address on. Needs an event loop of its own only in the
// sense that it runs one for each request; it returns when the call has ended.
FetchResult runTransfer(const FetchSettings &settings, const TransferPlan &plan,
                        const QString &address, const CancelCheck &cancelCheck);
