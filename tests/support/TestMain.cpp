#include "TestRegistry.h"

#include <QCoreApplication>
#include <QtTest>
#include <cstdio>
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

#ifdef Q_OS_WIN
// QtTest on Windows sends its log to the debugger, not to standard output, when the process has
// no console window (under a service, a CI runner or Wine): the log goes through a file instead,
// unless the command line names an output of its own.
int runTestClass(QObject *test, int argc, char **argv)
{
    QStringList arguments;
    for (int index = 0; index < argc; ++index)
        arguments << QString::fromLocal8Bit(argv[index]);
    if (arguments.contains(QStringLiteral("-o")))
        return QTest::qExec(test, arguments);
    QTemporaryDir folder;
    const QString log = folder.filePath(QStringLiteral("log.txt"));
    const int status
        = QTest::qExec(test, arguments << QStringLiteral("-o") << log + QStringLiteral(",txt"));
    QFile file(log);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.readAll();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
    }
    return status;
}
#else
int runTestClass(QObject *test, int argc, char **argv)
{
    return QTest::qExec(test, argc, argv);
}
#endif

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
        failures += runTestClass(test.get(), argc, argv) != 0 ? 1 : 0;
    }
    return failures == 0 ? 0 : 1;
}
