#pragma once

#include <QObject>
#include <functional>
#include <memory>

// Every test class of a suite registers itself here; the shared main runs them in turn, so a
// suite is one executable however many classes it holds.
using TestFactory = std::function<std::unique_ptr<QObject>()>;

int registerTestClass(const char *name, TestFactory factory);

#define KIV_TEST_CLASS(Class)                                                                      \
    static const int kivTestRegistration##Class                                                    \
        = registerTestClass(#Class, [] { return std::unique_ptr<QObject>(new Class); });
