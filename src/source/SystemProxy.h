#pragma once

#include "core/Outcome.h"

#include <QNetworkProxy>

class QUrl;

// The proxy the environment names for a request to the address, asked anew for every address a
// call requests, redirect targets included. no_proxy (else NO_PROXY) lists the hosts reached
// directly: comma-separated names (each also covering its subdomains; a leading "." or "*." is
// the same), IP addresses, subnets such as 10.0.0.0/8, any of them with ":port", or "*" for
// all. Otherwise http addresses use http_proxy, else all_proxy; https addresses https_proxy,
// else all_proxy, else http_proxy. all_proxy, https_proxy and no_proxy may also be written in
// capitals. A proxy address of the scheme http (the default) or socks5 is used; any other
// means no proxy, which a run refuses beforehand (checkSystemProxy).
QNetworkProxy systemProxyFor(const QUrl &address);

// None when each proxy variable that is read names a proxy of a scheme the fetcher speaks, or
// none; otherwise SourceFault::ProxySchemeUnspoken naming the variable and the scheme. A run
// that went on would reach the server directly, where its user expects the proxy.
Outcome checkSystemProxy();
