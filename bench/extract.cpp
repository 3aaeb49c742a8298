// Extraction speed and memory against unzip and bsdtar on two archives made by Info-ZIP zip:
// (a) a signature database of thousands of small text files across the type folders, and
// (b) an archive of about 200 MiB in a few large members. Each extraction runs in a child process
// so that its peak resident size is its own; the sample data is made in another child, because
// Linux carries the spawning process's peak over into a child's figure. The floor that remains
// is shown as the peak of `true`. The second look at the staged tree that follows a test command
// (every file read back against its member's CRC-32) is timed on the tree an extraction left.
//
// Usage: bench_extract [work folder]     (default: a temporary folder)
//        bench_extract --generate <folder>   only writes signatures.zip and large.zip there
//        bench_extract --extract <archive> <staging>   one extraction, for strace or perf
//        bench_extract --check <archive> <staging>   one check of the staged tree extracted there

#include "ArchiveAtPath.h"
#include "zip/StagedTreeCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Measurement
{
    double seconds = -1;
    long peakKiB = 0;
};

const char *const TypeFolders[]
    = { "Binary", "COM", "Archive", "ZIP",   "JAR",       "APK", "NPM",  "DEX",
        "MSDOS",  "LE",  "NE",      "PE",    "PE/DOTNET", "ELF", "MACH", "JavaClass",
        "PYC",    "PDF", "CFBF",    "Image", "PNG",       "RAR" };

const int SignatureFiles = 4000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// 4000 signature files of 0.2 to 5 KiB of rule-like text, the shape of a real database.
bool writeSignatureTree(const QString &root)
{
    QRandomGenerator random(7);
    const int folders = int(sizeof(TypeFolders) / sizeof(TypeFolders[0]));
    for (int f = 0; f < folders; ++f) {
        const QString dir = root + QStringLiteral("/db/") + QLatin1String(TypeFolders[f]);
        if (!QDir().mkpath(dir))
            return false;
        const int files = SignatureFiles / folders + (f < SignatureFiles % folders ? 1 : 0);
        for (int i = 0; i < files; ++i) {
            QByteArray text;
            const int lines = 4 + int(random.bounded(97));
            for (int line = 0; line < lines; ++line)
                text += "rule " + QByteArray::number(random.bounded(100000)) + ": offset "
                    + QByteArray::number(random.bounded(4096), 16) + " bytes "
                    + QByteArray::number(random.generate64(), 16) + "\n";
            if (!writeFile(dir + QStringLiteral("/sig%1.sg").arg(i), text))
                return false;
        }
    }
    return true;
}

// Four incompressible members of 48 MiB and one text member of 60 MiB.
bool writeLargeTree(const QString &root)
{
    const QString dir = root + QStringLiteral("/db/PE");
    if (!QDir().mkpath(dir))
        return false;
    QRandomGenerator random(11);
    for (int i = 0; i < 4; ++i) {
        QByteArray bytes(48 << 20, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        if (!writeFile(dir + QStringLiteral("/large%1.sg").arg(i), bytes))
            return false;
    }
    QByteArray text;
    text.reserve(60 << 20);
    while (text.size() < (60 << 20))
        text += "pattern " + QByteArray::number(random.generate64(), 36) + "\n";
    text.truncate(60 << 20);
    return writeFile(dir + QStringLiteral("/text.sg"), text);
}

// Runs a program to its end and reports its wall time and peak resident size.
Measurement runChild(const QStringList &arguments)
{
    std::vector<QByteArray> storage;
    for (const QString &argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    // fork, not vfork: a vfork child would inherit this process's own peak as its starting figure.
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return { timer.nsecsElapsed() / 1e9, usage.ru_maxrss };
}

Measurement bestOf(int runs, const QStringList &arguments, const QString &output)
{
    Measurement best;
    for (int i = 0; i < runs; ++i) {
        QDir(output).removeRecursively();
        QDir().mkpath(output);
        const Measurement m = runChild(arguments);
        if (m.seconds < 0)
            return m;
        if (best.seconds < 0 || m.seconds < best.seconds)
            best.seconds = m.seconds;
        best.peakKiB = std::max(best.peakKiB, m.peakKiB);
    }
    QDir(output).removeRecursively();
    return best;
}

// The check reads back the tree that one extraction left, from the page cache as it would be
// right after the test command.
Measurement bestCheckOf(int runs, const QString &archive, const QString &output)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QString staging = output + QStringLiteral("/staging");
    QDir(output).removeRecursively();
    QDir().mkpath(output);
    Measurement best;
    if (runChild({ self, QStringLiteral("--extract"), archive, staging }).seconds >= 0) {
        for (int i = 0; i < runs; ++i) {
            const Measurement m = runChild({ self, QStringLiteral("--check"), archive, staging });
            if (m.seconds < 0) {
                best = m;
                break;
            }
            if (best.seconds < 0 || m.seconds < best.seconds)
                best.seconds = m.seconds;
            best.peakKiB = std::max(best.peakKiB, m.peakKiB);
        }
    }
    QDir(output).removeRecursively();
    return best;
}

void compare(const QString &label, const QString &archive, const QString &work)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QString out = work + QStringLiteral("/out");
    const int runs = 5;
    bestOf(1, { self, QStringLiteral("--extract"), archive, out + QStringLiteral("/staging") },
           out);
    const Measurement ours = bestOf(
        runs, { self, QStringLiteral("--extract"), archive, out + QStringLiteral("/staging") },
        out);
    const Measurement unzip = bestOf(
        runs, { QStringLiteral("unzip"), QStringLiteral("-q"), archive, QStringLiteral("-d"), out },
        out);
    const Measurement bsdtar = bestOf(
        runs,
        { QStringLiteral("bsdtar"), QStringLiteral("-xf"), archive, QStringLiteral("-C"), out },
        out);
    std::printf("%s (%lld bytes)\n", qPrintable(label), QFileInfo(archive).size());
    const auto row = [&](const char *name, const Measurement &m) {
        if (m.seconds < 0) {
            std::printf("  %-12s failed or missing\n", name);
            return;
        }
        std::printf("  %-12s %8.3f s  %5.2fx unzip  peak RSS %6ld KiB\n", name, m.seconds,
                    unzip.seconds > 0 ? m.seconds / unzip.seconds : 0.0, m.peakKiB);
    };
    row("true", runChild({ QStringLiteral("true") }));
    row("kiv-update", ours);
    row("check", bestCheckOf(runs, archive, out));
    row("unzip", unzip);
    row("bsdtar", bsdtar);
}

int extractOnly(const QString &archive, const QString &staging)
{
    quint32 count = 0;
    ZipFault fault = ZipFault::None;
    const ExitCode code = extractArchiveAt(archive, staging, QString(), &count, nullptr, &fault);
    if (code != ExitCode::Ok)
        std::fprintf(stderr, "extraction failed: %s\n",
                     QMetaEnum::fromType<ZipFault>().valueToKey(int(fault)));
    return code == ExitCode::Ok ? 0 : 1;
}

int checkOnly(const QString &archive, const QString &staging)
{
    const FileHandle file = openFileAt(archive);
    FolderHandle database;
    FolderHandle::open(staging + QStringLiteral("/db"), database);
    QString difference;
    const ExitCode code = checkStagedDatabase(file, database, &difference, {});
    if (code != ExitCode::Ok)
        std::fprintf(stderr, "check failed (%d) at %s\n", int(code), qPrintable(difference));
    return code == ExitCode::Ok ? 0 : 1;
}

bool zipTree(const QString &root, const QString &archive)
{
    const Measurement m
        = runChild({ QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("cd '%1' && zip -q -r '%2' db").arg(root, archive) });
    return m.seconds >= 0;
}

int generate(const QString &work)
{
    const QString signatures = work + QStringLiteral("/signatures.zip");
    const QString large = work + QStringLiteral("/large.zip");
    const bool made = writeSignatureTree(work + QStringLiteral("/a"))
        && zipTree(work + QStringLiteral("/a"), signatures)
        && writeLargeTree(work + QStringLiteral("/b"))
        && zipTree(work + QStringLiteral("/b"), large);
    QDir(work + QStringLiteral("/a")).removeRecursively();
    QDir(work + QStringLiteral("/b")).removeRecursively();
    return made ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("--extract"))
        return extractOnly(arguments.at(2), arguments.at(3));
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("--check"))
        return checkOnly(arguments.at(2), arguments.at(3));
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--generate"))
        return generate(arguments.at(2));

    QTemporaryDir temporary(arguments.size() > 1 ? arguments.at(1) + QStringLiteral("/bench-XXXXXX")
                                                 : QString());
    if (!temporary.isValid() || QStandardPaths::findExecutable(QStringLiteral("zip")).isEmpty()) {
        std::fprintf(stderr, "needs a writable work folder and Info-ZIP zip\n");
        return 1;
    }
    const QString work = temporary.path();
    const QString signatures = work + QStringLiteral("/signatures.zip");
    const QString large = work + QStringLiteral("/large.zip");
    if (!writeSignatureTree(work + QStringLiteral("/a"))
        || !zipTree(work + QStringLiteral("/a"), signatures)
        || !writeLargeTree(work + QStringLiteral("/b"))
        || !zipTree(work + QStringLiteral("/b"), large)) {
        std::fprintf(stderr, "cannot build the sample archives\n");
        return 1;
    }
    QDir(work + QStringLiteral("/a")).removeRecursively();
    QDir(work + QStringLiteral("/b")).removeRecursively();
    compare(QStringLiteral("(a) signature database, small files"), signatures, work);
    compare(QStringLiteral("(b) few large members"), large, work);
    return 0;
}
