#pragma once

// The request the program sends to an address and every header on it: who gets the API token,
// when the validators of an earlier answer make it conditional, and the validators an answer
// gives for a later one.

#include <QByteArray>
#include <QNetworkRequest>

class QNetworkProxy;
class QNetworkReply;
class QUrl;
struct DocumentValidators;
struct TransferPlan;

// The token goes only to the address's own origin (tokenOrigin; empty: nowhere), and only where
// nothing on the way sees it: over https, through a proxy's tunnel too; over plain http only
// straight to a loopback address.
bool mayCarryToken(const QUrl &address, const QUrl &tokenOrigin, const QNetworkProxy &proxy);

// Validators vouch only for the document of the address that gave them.
bool validatorsApply(const DocumentValidators &validators, const QUrl &address);

// The request of the plan to the address, redirects left to the caller: with "Authorization:
// Bearer" when token is not empty, the plan's validators when conditional, its range, and
// "no-cache" where it must pass the caches on the way.
QNetworkRequest buildRequest(const QUrl &address, const TransferPlan &plan, const QByteArray &token,
                             bool conditional);

// The Last-Modified of an answer in seconds since 1970 UTC, whatever its strength; 0 without one.
quint64 modifiedTimeOf(const QNetworkReply &reply);

// The Last-Modified of an answer, when it is strong enough to ask with later; empty otherwise.
QByteArray strongLastModified(const QNetworkReply &reply);
