// A whole update against the shell lines a user would write instead, on the same release served
// from a loopback server, in one run:
//
//   kiv-update --force --nosettings -q -D db -U URL                       (the built program)
//   curl -sS -f -o a.zip URL && md5sum a.zip && unzip -q a.zip 'db/*' -d stage
//       && sync -f stage && mv db old && mv stage/db db                   ("unzip pipeline")
//   the same with mkdir stage && bsdtar -xf a.zip -C stage 'db/*'        ("bsdtar pipeline")
//   the unzip pipeline, then rm -rf old a.zip stage                       ("unzip pipeline + rm")
//   curl -sS -f -o a.zip URL                                              (the download alone)
//
// The work is not quite the same: kiv-update also fetches db.zip.md5 and compares the sum that
// the pipeline only prints, checks every member, and removes the old database, which the pipeline
// leaves in `old`; "unzip pipeline + rm" cleans up as kiv-update does, which shows what that costs
// on the file system under test (where unlinking discards each file's blocks at once, as on a
// file system without a journal mounted with `discard`, it costs more than the unpacking).
//
// The rounds interleave the variants in a rotating order, after one untimed warm-up round, and
// every run starts from the same state: the folder holds only an older installed database `db`,
// and the file system has been synced, so that no run pays for another's dirty pages. Two
// releases: a realistic one (4,000 signature files of 0.2-5 KiB over the type folders, about
// 3.8 MB zipped) and a large one (8 members, about 200 MiB zipped). Prints the median, fastest and
// slowest time of each variant, its median CPU time (user and system, all its processes; less
// disturbed by other load on the machine than the wall time), the ratio of kiv-update's median
// time to each, and each one's peak resident size (of the largest process in a pipeline),
// measured through ChildLauncher.h.
//
// Usage: bench_update_vs_pipeline [options]
//   --rounds N       timed rounds per release (default 9)
//   --work DIR       work folder on the file system under test, kept afterwards; releases found
//                    in it are reused, so remove them after changing how they are made
//                    (default: a temporary folder, removed at the end)
//   --server KIND    nginx, python or builtin (the test HTTP server in this process); default
//                    nginx when installed (bench/run-update-vs-pipeline installs it), else builtin
//   --program PATH   the kiv-update to run (default: the one built with this benchmark)
//   --release NAME   realistic or large (default: both)
//   --variants LIST  which of kiv,unzip,bsdtar,unzip-rm,curl to run (default: all)
//   --each           list every timed run on standard error as it ends
//   --profile        afterwards, run kiv-update on the realistic release under `strace -c -f`,
//                    under `strace -c -f -w` and under `perf record`, and print the summaries
//
// Needs curl, md5sum, unzip, bsdtar and Info-ZIP zip (all installed by scripts/install-deps).

#include "BenchRounds.h"
#include "ChildLauncher.h"
#include "HttpTestServer.h"
#include "LoopbackServer.h"
#include "SampleRelease.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#ifndef KIV_UPDATE_PROGRAM
#define KIV_UPDATE_PROGRAM ""
#endif

namespace {

// Eight large members, about 200 MiB zipped: six of 29 MiB of random bytes (which zip stores)
// and two of 64 MiB of rule text (which deflate to about 18 MiB each).
bool writeLargeTree(const QString &db, const QByteArray &tag)
{
    QRandomGenerator random(11);
    if (!writeFile(db + QStringLiteral("/_init"), "// database " + tag + "\n"))
        return false;
    for (int i = 0; i < 6; ++i) {
        QByteArray bytes(29 << 20, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        if (!writeFile(db + QStringLiteral("/PE/packed%1.sg").arg(i), bytes))
            return false;
    }
    for (int i = 0; i < 2; ++i)
        if (!writeFile(db + QStringLiteral("/ELF/rules%1.sg").arg(i),
                       signatureText(random, tag, 64 << 20)))
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Loopback servers

// Serves the releases folder on 127.0.0.1 with one of three servers.
class ReleaseServer
{
public:
    ~ReleaseServer()
    {
        if (m_process)
            stopServer(*m_process);
    }

    bool start(const QString &kind, const QString &work, const QList<Release> &releases)
    {
        m_kind = kind;
        if (kind == QLatin1String("builtin"))
            return startBuiltin(releases);
        const quint16 port = freePort();
        m_base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::ForwardedChannels);
        const QString root = work + QStringLiteral("/releases");
        if (kind == QLatin1String("nginx")) {
            const QString folder = work + QStringLiteral("/nginx");
            return startNginx(*m_process, folder, nginxConfig(folder, staticServer(root, port)),
                              port);
        }
        if (kind != QLatin1String("python"))
            return false;
        m_process->start(QStringLiteral("python3"),
                         { QStringLiteral("-m"), QStringLiteral("http.server"),
                           QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--directory"), root, QString::number(port) });
        m_process->setStandardErrorFile(QProcess::nullDevice());
        return m_process->waitForStarted() && waitUntilListening(port);
    }

    QString url(const Release &release) const
    {
        return m_base + QLatin1Char('/') + release.name + QStringLiteral("/db.zip");
    }
    QString description() const { return m_kind + QStringLiteral(" on ") + m_base; }

private:
    // Static files, no logs, a connection per request as curl makes it.
    static QByteArray staticServer(const QString &root, quint16 port)
    {
        return "  access_log off;\n  keepalive_timeout 0;\n  server {\n    listen 127.0.0.1:"
            + QByteArray::number(port) + ";\n    root " + QFile::encodeName(root) + ";\n  }\n";
    }

    bool startBuiltin(const QList<Release> &releases)
    {
        m_builtin = std::make_unique<HttpTestServer>();
        for (const Release &release : releases) {
            for (const QString &name : { QStringLiteral("db.zip"), QStringLiteral("db.zip.md5") }) {
                QFile file(release.folder + QLatin1Char('/') + name);
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                m_builtin->setReply(QLatin1Char('/') + release.name + QLatin1Char('/') + name, 200,
                                    file.readAll());
            }
        }
        m_base = m_builtin->url(QString());
        return m_builtin->isListening();
    }

    QString m_kind;
    QString m_base;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<HttpTestServer> m_builtin;
};

// ---------------------------------------------------------------------------------------------
// Rounds

QList<Variant> variantsFor(const QString &program, const QString &run, const QString &url)
{
    const QString bsdtar = QStringLiteral("mkdir stage && bsdtar -xf a.zip -C stage 'db/*'");
    const QString sh = QStringLiteral("sh");
    const QString c = QStringLiteral("-c");
    const QStringList ours { program,
                             QStringLiteral("--force"),
                             QStringLiteral("--nosettings"),
                             QStringLiteral("-q"),
                             QStringLiteral("-D"),
                             run + QStringLiteral("/db"),
                             QStringLiteral("-U"),
                             url };
    return {
        { QStringLiteral("kiv"), QStringLiteral("kiv-update --force"), ours },
        { QStringLiteral("unzip"),
          QStringLiteral("unzip pipeline"),
          { sh, c, shellPipeline(url, UnzipCommand, false) } },
        { QStringLiteral("bsdtar"),
          QStringLiteral("bsdtar pipeline"),
          { sh, c, shellPipeline(url, bsdtar, false) } },
        { QStringLiteral("unzip-rm"),
          QStringLiteral("unzip pipeline + rm"),
          { sh, c, shellPipeline(url, UnzipCommand, true) } },
        { QStringLiteral("curl"),
          QStringLiteral("curl -o alone"),
          { sh, c, curlCommand(url) },
          false },
    };
}

class Bench
{
public:
    Bench(ChildLauncher &launcher, const QString &work, const QString &older)
        : m_launcher(launcher)
        , m_work(work)
        , m_run(work + QStringLiteral("/run"))
        , m_older(older)
    { }

    // The starting state of every run: the older database installed in run/db, nothing else
    // there, and nothing dirty left on the file system.
    bool resetRunFolder()
    {
        return QDir(m_run).removeRecursively() && QDir().mkpath(m_run)
            && runQuietly(m_run, QStringLiteral("unzip"), { QStringLiteral("-q"), m_older })
            && runQuietly(m_run, QStringLiteral("sync"), {});
    }

    bool runOnce(Variant &variant, const Release &release, bool timed)
    {
        if (!resetRunFolder()) {
            std::fprintf(stderr, "cannot lay out the older database in %s\n", qPrintable(m_run));
            return false;
        }
        const QString output = m_work + QStringLiteral("/output.txt");
        const LaunchOutcome outcome = m_launcher.run(m_run, variant.arguments, output);
        QFile installed(m_run + QStringLiteral("/db/_init"));
        const bool swapped = !variant.installs
            || (installed.open(QIODevice::ReadOnly) && installed.readAll() == release.init);
        if (!outcome.succeeded() || !swapped) {
            QFile text(output);
            text.open(QIODevice::ReadOnly);
            std::fprintf(stderr, "%s failed (exit %d%s):\n%s\n", qPrintable(variant.label),
                         outcome.exitCode, swapped ? "" : ", db not replaced",
                         text.readAll().constData());
            return false;
        }
        if (timed)
            variant.record(outcome);
        return true;
    }

    // With `each`, every timed run is listed on standard error as it ends, so that an outlier can
    // be tied to the run before it.
    bool measure(QList<Variant> &variants, const Release &release, int rounds, bool each)
    {
        return runRotatingRounds(variants, rounds, [&](Variant &variant, int round) {
            if (!runOnce(variant, release, round >= 0))
                return false;
            if (each && round >= 0)
                std::fprintf(stderr, "  %s round %d  %-20s %8.3fs\n", qPrintable(release.name),
                             round + 1, qPrintable(variant.label), variant.seconds.back());
            return true;
        });
    }

    LaunchOutcome floor()
    {
        return m_launcher.run(m_work, { QStringLiteral("true") },
                              m_work + QStringLiteral("/output.txt"));
    }

    QString runFolder() const { return m_run; }

private:
    ChildLauncher &m_launcher;
    QString m_work;
    QString m_run;
    QString m_older;
};

const Variant *findVariant(const QList<Variant> &variants, const QString &key)
{
    for (const Variant &variant : variants)
        if (variant.key == key)
            return &variant;
    return nullptr;
}

void printResults(const Release &release, const QList<Variant> &variants, int rounds)
{
    std::printf("\n%s release: %d files, %.1f MB unpacked, db.zip %.2f MB; median of %d rounds\n",
                qPrintable(release.name), release.files, double(release.unpackedBytes) / 1e6,
                double(release.archiveBytes) / 1e6, rounds);
    printTimesHeader("kiv-update/this");
    const Variant *ours = findVariant(variants, QStringLiteral("kiv"));
    for (const Variant &variant : variants) {
        printTimes(variant);
        const double time = median(variant.seconds);
        if (ours && time > 0)
            std::printf(" %15.2f", median(ours->seconds) / time);
        std::printf("\n");
    }
}

// kiv-update's figures for one release, for the targets.
struct Summary
{
    double toUnzip = 0; // median time of kiv-update / median time of the unzip pipeline
    long peakKiB = 0;
};

Summary summarize(const QList<Variant> &variants)
{
    Summary summary;
    const Variant *ours = findVariant(variants, QStringLiteral("kiv"));
    const Variant *unzip = findVariant(variants, QStringLiteral("unzip"));
    if (ours && unzip && median(unzip->seconds) > 0)
        summary.toUnzip = median(ours->seconds) / median(unzip->seconds);
    if (ours)
        summary.peakKiB = ours->peakKiB;
    return summary;
}

// The targets: at most 0.8 times the unzip pipeline on the realistic release, at most 0.5 times
// on the large one, and a peak on the large release within 1.25 times the realistic one's.
void printTargets(const QList<Summary> &summaries)
{
    if (summaries.size() != 2 || summaries[0].toUnzip <= 0 || summaries[1].toUnzip <= 0)
        return;
    const double peaks = double(summaries[1].peakKiB) / double(std::max(1L, summaries[0].peakKiB));
    std::printf("\ntargets   kiv-update / unzip pipeline, realistic: %.2f (at most 0.80)\n"
                "          kiv-update / unzip pipeline, large:     %.2f (at most 0.50)\n"
                "          kiv-update peak RSS, large / realistic:  %.2f (at most 1.25)\n",
                summaries[0].toUnzip, summaries[1].toUnzip, peaks);
}

// ---------------------------------------------------------------------------------------------
// Profile of one run

void printFileHead(const QString &path, int lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    for (int i = 0; i < lines && !file.atEnd(); ++i)
        std::printf("  %s", file.readLine().constData());
}

// strace's summary; with `wallClock` the time column is the time spent in each call (an fsync's
// wait for the disk included) rather than the CPU time of the kernel.
void straceSummary(Bench &bench, const QString &work, const Variant &ours, bool wallClock)
{
    const QString output = work + QStringLiteral("/strace.txt");
    QStringList options { QStringLiteral("-c"), QStringLiteral("-f") };
    if (wallClock)
        options << QStringLiteral("-w");
    const QString command = QStringLiteral("strace ") + options.join(QLatin1Char(' '));
    if (!bench.resetRunFolder()
        || !runQuietly(bench.runFolder(), QStringLiteral("strace"),
                       options + QStringList { QStringLiteral("-o"), output } + ours.arguments)) {
        std::printf("\n%s failed, or strace is missing\n", qPrintable(command));
        return;
    }
    std::printf("\n%s of one kiv-update --force (realistic release):\n", qPrintable(command));
    printFileHead(output, wallClock ? 16 : 40);
}

// perf report's lines without the header and the empty columns at the end.
void printPerfReport(const QString &data, const QString &sort, int lines)
{
    QProcess report;
    report.start(QStringLiteral("perf"),
                 { QStringLiteral("report"), QStringLiteral("-i"), data, QStringLiteral("--stdio"),
                   QStringLiteral("--no-children"), QStringLiteral("--sort"), sort });
    report.waitForFinished(-1);
    static const QRegularExpression emptyColumns(QStringLiteral("(\\s+-)*\\s*$"));
    int shown = 0;
    for (const QByteArray &line : report.readAllStandardOutput().split('\n')) {
        if (shown == lines)
            break;
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        std::printf("  %s\n", qPrintable(QString::fromUtf8(line).remove(emptyColumns)));
        ++shown;
    }
}

void perfProfile(Bench &bench, const QString &work, const Variant &ours)
{
    const QString data = work + QStringLiteral("/perf.data");
    if (!bench.resetRunFolder()
        || !runQuietly(bench.runFolder(), QStringLiteral("perf"),
                       QStringList { QStringLiteral("record"), QStringLiteral("-q"),
                                     QStringLiteral("-F"), QStringLiteral("20000"),
                                     QStringLiteral("-o"), data, QStringLiteral("--") }
                           + ours.arguments)) {
        std::printf("\nperf record failed, or perf is missing\n");
        return;
    }
    std::printf("\nperf record -F 20000 of one kiv-update --force (realistic release), "
                "on-CPU samples by library:\n");
    printPerfReport(data, QStringLiteral("dso"), 8);
    std::printf("\nand the top 20 symbols:\n");
    printPerfReport(data, QStringLiteral("dso,symbol"), 20);
}

struct Settings
{
    int rounds = 9;
    QString work;
    QString server;
    QString program = QStringLiteral(KIV_UPDATE_PROGRAM);
    QStringList releases { QStringLiteral("realistic"), QStringLiteral("large") };
    QStringList variants { QStringLiteral("kiv"), QStringLiteral("unzip"), QStringLiteral("bsdtar"),
                           QStringLiteral("unzip-rm"), QStringLiteral("curl") };
    bool profile = false;
    bool each = false;
};

bool parseSettings(const QStringList &arguments, Settings *settings)
{
    const bool parsed = parseOptions(
        arguments,
        { { QStringLiteral("--each"), &settings->each },
          { QStringLiteral("--profile"), &settings->profile } },
        {
            { QStringLiteral("--rounds"),
              [=](const QString &value) { settings->rounds = std::max(1, value.toInt()); } },
            { QStringLiteral("--work"),
              [=](const QString &value) { settings->work = QDir(value).absolutePath(); } },
            { QStringLiteral("--server"), [=](const QString &value) { settings->server = value; } },
            { QStringLiteral("--program"),
              [=](const QString &value) {
                  settings->program = QFileInfo(value).absoluteFilePath();
              } },
            { QStringLiteral("--release"),
              [=](const QString &value) { settings->releases = QStringList { value }; } },
            { QStringLiteral("--variants"),
              [=](const QString &value) { settings->variants = value.split(QLatin1Char(',')); } },
        });
    if (!parsed)
        return false;
    if (settings->server.isEmpty())
        settings->server
            = nginxProgram().isEmpty() ? QStringLiteral("builtin") : QStringLiteral("nginx");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    ChildLauncher launcher; // first, while this process is small
    QCoreApplication app(argc, argv);
    HttpTestServer::clearProxyEnvironment(); // for curl as much as for kiv-update
    Settings settings;
    if (!parseSettings(app.arguments(), &settings)) {
        std::fprintf(stderr,
                     "usage: bench_update_vs_pipeline [--rounds N] [--work DIR] "
                     "[--server nginx|python|builtin] [--program PATH] "
                     "[--release realistic|large] [--variants kiv,unzip,bsdtar,unzip-rm,curl] "
                     "[--each] [--profile]\n");
        return 2;
    }
    if (!readyToMeasure(launcher, { "curl", "md5sum", "unzip", "bsdtar", "zip", "sync" },
                        settings.program))
        return 1;
    std::unique_ptr<QTemporaryDir> temporary;
    settings.work = workFolder(settings.work, temporary);

    Release older(QStringLiteral("older"));
    Release realistic(QStringLiteral("realistic"));
    Release large(QStringLiteral("large"));
    const QString work = settings.work;
    if (!prepareRelease(
            work, &older,
            [](const QString &db) { return writeSignatureTree(db, "older", 3950, 20261212); })
        || !prepareRelease(
            work, &realistic,
            [](const QString &db) { return writeSignatureTree(db, "realistic", 4000, 20261213); })
        || (settings.releases.contains(QStringLiteral("large"))
            && !prepareRelease(work, &large,
                               [](const QString &db) { return writeLargeTree(db, "large"); }))) {
        std::fprintf(stderr, "cannot make the sample releases in %s\n", qPrintable(work));
        return 1;
    }

    QList<Release> served { realistic };
    if (settings.releases.contains(QStringLiteral("large")))
        served.append(large);
    ReleaseServer server;
    if (!server.start(settings.server, work, served)) {
        std::fprintf(stderr, "cannot start the %s server\n", qPrintable(settings.server));
        return 1;
    }
    Bench bench(launcher, work, older.folder + QStringLiteral("/db.zip"));
    const LaunchOutcome floor = bench.floor();
    std::printf("program:  %s\nserver:   %s\nwork:     %s\nstarting state: the older release "
                "(%d files) installed; peak RSS of `true`: %ld KiB\n",
                qPrintable(settings.program), qPrintable(server.description()), qPrintable(work),
                older.files, floor.peakKiB);

    QList<Summary> summaries;
    for (const Release &release : served) {
        if (!settings.releases.contains(release.name))
            continue;
        QList<Variant> variants;
        for (const Variant &variant :
             variantsFor(settings.program, bench.runFolder(), server.url(release)))
            if (settings.variants.contains(variant.key))
                variants.append(variant);
        if (variants.isEmpty() || !bench.measure(variants, release, settings.rounds, settings.each))
            return 1;
        printResults(release, variants, settings.rounds);
        summaries.append(summarize(variants));
        std::fflush(stdout);
    }
    printTargets(summaries);
    if (settings.profile) {
        const QList<Variant> profiled
            = variantsFor(settings.program, bench.runFolder(), server.url(realistic));
        const Variant &ours = *findVariant(profiled, QStringLiteral("kiv"));
        straceSummary(bench, work, ours, false);
        straceSummary(bench, work, ours, true);
        perfProfile(bench, work, ours);
    }
    QDir(bench.runFolder()).removeRecursively();
    return 0;
}
