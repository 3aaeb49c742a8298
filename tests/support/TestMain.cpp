#include "TestRegistry.h"

#include <QCoreApplication>
#include <QtTest>
#include <vector>

namespace {

struct Registration
{
    const char *name;
    TestFactory factory;
};

std::vector<Registration> &registrations()
{
    static std::vector<Registration> list;
    return list;
}

} // namespace

int registerTestClass(const char *name, TestFactory factory)
{
    registrations().push_back({ name, std::move(factory) });
    return int(registrations().size());
}

// Runs every registered class; KIV_TEST_ONLY=ClassName limits the run to one class while a
// developer works on it. Further arguments go to QTest (for example a test function name).
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray only = qgetenv("KIV_TEST_ONLY");
    int failures = 0;
    for (const Registration &registration : registrations()) {
        if (!only.isEmpty() && only != registration.name)
            continue;
        std::unique_ptr<QObject> test = registration.factory();
        failures += QTest::qExec(test.get(), argc, argv) != 0 ? 1 : 0;
    }
    return failures == 0 ? 0 : 1;
}
