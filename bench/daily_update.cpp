// The update a machine makes every day: the installed database is yesterday's, and the published
// one differs from it in a few files. Compares, in one run and in a rotating order,
//
//   kiv-update, kept archive     kiv-update -D db -U URL, with the cache folder left by the
//                                installation of the older release (CACHE_DIRECTORY=cache)
//   kiv-update, empty cache      the same with an empty cache folder
//   shell pipeline               curl -sS -f -o a.zip URL && md5sum a.zip
//                                  && unzip -q a.zip 'db/*' -d stage && sync -f stage
//                                  && mv db old && mv stage/db db && rm -rf old a.zip stage
//
// on two servers: nginx on loopback, and the same nginx sending archives at most at 2 MB/s
// (`limit_rate 2m`, 2 MiB/s; nginx answers Range requests for static files, also there). nginx lets
// one second's worth of a response go at once and holds the rest to the rate, so a whole archive
// of 3.6 MB takes about a second there rather than 1.7 s, and a transfer of less than 2 MiB is not
// slowed at all: the limited server shows the cost of the bytes beyond that. Two releases are
// published in turn at the same address, /current/db.zip with its db.zip.md5, against an
// installed "older" one (the realistic database: 4,000 signature files of 0.2-5 KiB):
//
//   daily        1 % of the files changed (the top _init among them), one added, one removed
//   allchanged   every file changed; with and without the kept archive only, since whatever
//                the program keeps cannot spare it any byte here
//
// The archives are zipped without extra fields and with fixed file times (-X, and the unchanged
// files keep their time), so an unchanged file is a byte-identical member in both archives, as
// from a publisher that zips the same files the same way.
//
// Before every run: the database and the cache folder as kiv-update itself left them after
// installing the older release from the same server (made once per run of this benchmark, then
// copied with cp -a), and the file system synced. After every run, the installed tree must equal
// the published one (kiv-update.ini aside). Printed per variant: median, fastest and slowest
// time, median CPU time, peak resident size (ChildLauncher.h), the archive bytes nginx sent per
// run (its access log, $body_bytes_sent of every request for db.zip, Range requests included)
// and the share of the archive's size; then kiv-update's own --verbose line about fetched bytes
// and reused files, where it prints one, and the ratios against the goals.
//
// Usage: bench_daily_update [options]
//   --rounds N        timed rounds per release and server (default 7; 3 make a quick run)
//   --work DIR        work folder on the file system under test, kept afterwards; releases found
//                     in it are reused (default: a temporary folder, removed at the end)
//   --program PATH    the kiv-update to run (default: the one built with this benchmark)
//   --servers LIST    loopback,limited (default: both)
//   --releases LIST   daily,allchanged (default: both)
//   --rate RATE       nginx limit_rate of the limited server (default 2m)
//   --each            list every timed run on standard error as it ends
//
// Needs nginx (bench/run-daily-update installs it), curl, md5sum, unzip, zip, cp and sync.

#include "BenchRounds.h"
#include "ChildLauncher.h"
#include "HttpTestServer.h"
#include "LoopbackServer.h"
#include "SampleRelease.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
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

// ---------------------------------------------------------------------------------------------
// Releases

const QDateTime PublishedAt(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC);
const QDateTime ChangedAt = PublishedAt.addDays(1);

QStringList filesBelow(const QString &db)
{
    QStringList files;
    QDirIterator it(db, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    std::sort(files.begin(), files.end());
    return files;
}

bool setTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(time, QFileDevice::FileModificationTime);
}

// New rule text of a new size in place of the file's, with the day's time.
bool rewrite(const QString &path, QRandomGenerator &random, const QByteArray &tag)
{
    const int size = 200 + int(random.bounded(5 * 1024 - 200 + 1));
    return writeFile(path,
                     signatureText(random,
                                   tag + " " + QFile::encodeName(QFileInfo(path).fileName()), size))
        && setTime(path, ChangedAt);
}

// Folders are members of the archive too, and their times follow the files written in them.
bool fixFolderTimes(const QString &db)
{
    return runQuietly(db, QStringLiteral("find"),
                      { QStringLiteral("."), QStringLiteral("-type"), QStringLiteral("d"),
                        QStringLiteral("-exec"), QStringLiteral("touch"), QStringLiteral("-d"),
                        PublishedAt.toString(Qt::ISODate), QStringLiteral("{}"),
                        QStringLiteral("+") });
}

// The realistic database as the older release publishes it.
bool writeOlderTree(const QString &db)
{
    if (!writeSignatureTree(db, "older", 4000, 20261214))
        return false;
    for (const QString &file : filesBelow(db))
        if (!setTime(file, PublishedAt))
            return false;
    return fixFolderTimes(db);
}

// The older tree with 1 % of its files rewritten (the top _init first, then every 100th), one
// removed and one added.
bool writeDailyTree(const QString &db)
{
    if (!writeOlderTree(db))
        return false;
    QRandomGenerator random(7);
    const QStringList files = filesBelow(db);
    QStringList changed { db + QStringLiteral("/_init") };
    for (int i = 100; changed.size() < files.size() / 100; i += 100)
        changed.append(files.at(i));
    for (const QString &file : changed)
        if (!rewrite(file, random, "daily"))
            return false;
    return QFile::remove(files.at(150))
        && rewrite(db + QStringLiteral("/PE/added_4000.sg"), random, "daily") && fixFolderTimes(db);
}

bool writeAllChangedTree(const QString &db)
{
    if (!writeOlderTree(db))
        return false;
    QRandomGenerator random(8);
    for (const QString &file : filesBelow(db))
        if (!rewrite(file, random, "allchanged"))
            return false;
    return fixFolderTimes(db);
}

bool prepareDailyRelease(const QString &work, Release *release,
                         const std::function<bool(const QString &)> &writeTree)
{
    return prepareRelease(work, release, writeTree,
                          { QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X") });
}

// One digest of a database tree: every file's path below the tree and content, the install
// record aside.
QByteArray treeDigest(const QString &db)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (const QString &path : filesBelow(db)) {
        const QString name = path.mid(db.size());
        if (name == QLatin1String("/kiv-update.ini"))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        hash.addData(name.toUtf8() + '\0');
        hash.addData(&file);
        hash.addData("\0", 1);
    }
    return hash.result().toHex();
}

// The digest of the tree the release's archive holds.
QByteArray releaseDigest(const QString &work, const Release &release)
{
    const QString folder = work + QStringLiteral("/expected");
    QDir(folder).removeRecursively();
    const bool unpacked = QDir().mkpath(folder)
        && runQuietly(folder, QStringLiteral("unzip"),
                      { QStringLiteral("-q"), release.folder + QStringLiteral("/db.zip") });
    const QByteArray digest = unpacked ? treeDigest(folder + QStringLiteral("/db")) : QByteArray();
    QDir(folder).removeRecursively();
    return digest;
}

// ---------------------------------------------------------------------------------------------
// The server

// The archive requests of one run as nginx logged them.
struct Served
{
    qint64 bytes = 0;
    int requests = 0;
};

// One nginx with two servers on the same folder: one as fast as loopback goes, one that sends
// archives at a limited rate. Every request is logged with its port, path, status and body size,
// and the log is read from where the last reading ended. The release the benchmark works on is
// copied to /current.
class DailyServer
{
public:
    explicit DailyServer(const QString &work)
        : m_folder(work + QStringLiteral("/nginx-daily"))
        , m_root(work + QStringLiteral("/serve"))
    { }
    ~DailyServer() { stopServer(m_process); }

    bool start(const QByteArray &rate)
    {
        m_fast = freePort();
        m_limited = freePort();
        QDir(m_folder).removeRecursively();
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        return m_fast != 0 && m_limited != 0 && m_fast != m_limited && QDir().mkpath(m_root)
            && startNginx(m_process, m_folder, nginxConfig(m_folder, servers(rate)), m_fast)
            && waitUntilListening(m_limited);
    }

    bool publish(const Release &release)
    {
        const QString current = m_root + QStringLiteral("/current");
        QDir(current).removeRecursively();
        QDir().mkpath(current);
        for (const QString &name : { QStringLiteral("/db.zip"), QStringLiteral("/db.zip.md5") })
            if (!QFile::copy(release.folder + name, current + name))
                return false;
        return true;
    }

    QString url(const QString &server) const
    {
        return QStringLiteral("http://127.0.0.1:%1/current/db.zip")
            .arg(server == QLatin1String("limited") ? m_limited : m_fast);
    }

    // Skips what the log holds so far.
    void skipLog() { m_logRead = QFileInfo(logPath()).size(); }

    Served archiveRequestsSinceSkip()
    {
        Served served;
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(m_logRead))
            return served;
        const QList<QByteArray> lines = log.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.split(' '); // port, path, status, bytes
            if (fields.size() == 4 && fields.at(1).endsWith("/db.zip")) {
                served.bytes += fields.at(3).toLongLong();
                ++served.requests;
            }
        }
        return served;
    }

private:
    QString logPath() const { return m_folder + QStringLiteral("/access.log"); }

    QByteArray servers(const QByteArray &rate) const
    {
        const QByteArray root = "    root " + QFile::encodeName(m_root) + ";\n";
        return "  log_format bench '$server_port $uri $status $body_bytes_sent';\n"
               "  access_log "
            + QFile::encodeName(logPath())
            + " bench;\n"
              "  server {\n    listen 127.0.0.1:"
            + QByteArray::number(m_fast) + ";\n" + root
            + "  }\n"
              "  server {\n    listen 127.0.0.1:"
            + QByteArray::number(m_limited) + ";\n" + root + "    location ~ \\.zip$ { limit_rate "
            + rate + "; }\n  }\n";
    }

    QString m_folder;
    QString m_root;
    QProcess m_process;
    quint16 m_fast = 0;
    quint16 m_limited = 0;
    qint64 m_logRead = 0;
};

// ---------------------------------------------------------------------------------------------
// Rounds

// What one variant's runs served, next to its times.
struct Traffic
{
    std::vector<double> bytes;
    int requests = 0; // archive requests of the last run
    QByteArray programLine; // kiv-update's own line about fetched bytes, last run
};

class DailyBench
{
public:
    DailyBench(ChildLauncher &launcher, DailyServer &server, const QString &work,
               const QString &program)
        : m_launcher(launcher)
        , m_server(server)
        , m_work(work)
        , m_run(work + QStringLiteral("/run"))
        , m_program(program)
    { }

    // Installs the older release with kiv-update into state/<server>, the starting state of
    // every run on that server.
    bool installOlder(const QString &server, const Release &older)
    {
        const QString state = stateFolder(server);
        QDir(state).removeRecursively();
        if (!QDir().mkpath(state + QStringLiteral("/cache")) || !m_server.publish(older))
            return false;
        const QString output = m_work + QStringLiteral("/output.txt");
        const LaunchOutcome outcome
            = m_launcher.run(state, programArguments(state, m_server.url(server)), output);
        return (outcome.succeeded()
                && QFileInfo::exists(state + QStringLiteral("/db/kiv-update.ini")))
            || failed(QStringLiteral("installing the older release"), outcome, output);
    }

    QList<Variant> variants(const QString &server, bool withPipeline) const
    {
        const QString url = m_server.url(server);
        QList<Variant> list {
            { QStringLiteral("cache"), QStringLiteral("kiv-update, kept archive"),
              programArguments(m_run, url) },
            { QStringLiteral("nocache"), QStringLiteral("kiv-update, empty cache"),
              programArguments(m_run, url) },
        };
        if (withPipeline)
            list.append({ QStringLiteral("pipeline"),
                          QStringLiteral("shell pipeline"),
                          { QStringLiteral("sh"), QStringLiteral("-c"),
                            shellPipeline(url, UnzipCommand, true) } });
        return list;
    }

    bool measure(QList<Variant> &variants, const QString &server, const Release &release,
                 const QByteArray &digest, int rounds, bool each)
    {
        m_traffic.clear();
        return runRotatingRounds(variants, rounds, [&](Variant &variant, int round) {
            if (!runOnce(variant, server, release, digest, round >= 0))
                return false;
            if (each && round >= 0)
                std::fprintf(stderr, "  %s/%s round %d  %-26s %8.3fs %10.0f bytes\n",
                             qPrintable(release.name), qPrintable(server), round + 1,
                             qPrintable(variant.label), variant.seconds.back(),
                             m_traffic[variant.key].bytes.back());
            return true;
        });
    }

    Traffic traffic(const QString &key) const { return m_traffic.value(key); }

    LaunchOutcome floor()
    {
        return m_launcher.run(m_work, { QStringLiteral("true") },
                              m_work + QStringLiteral("/output.txt"));
    }

    QString runFolder() const { return m_run; }

private:
    QString stateFolder(const QString &server) const
    {
        return m_work + QStringLiteral("/state/") + server;
    }

    // The program as a daily run calls it, with its cache folder in `folder`; --verbose for the
    // line about fetched bytes, which goes to standard error with the request lines.
    QStringList programArguments(const QString &folder, const QString &url) const
    {
        return { QStringLiteral("env"),
                 QStringLiteral("CACHE_DIRECTORY=") + folder + QStringLiteral("/cache"),
                 m_program,
                 QStringLiteral("--nosettings"),
                 QStringLiteral("-q"),
                 QStringLiteral("--verbose"),
                 QStringLiteral("-D"),
                 folder + QStringLiteral("/db"),
                 QStringLiteral("-U"),
                 url };
    }

    // The older database as kiv-update installed it; its cache folder for the kept-archive
    // variant, an empty one for the other; no cache folder for the pipeline. Then a sync, so that
    // no run pays for another's dirty pages.
    bool resetRunFolder(const QString &server, const QString &key)
    {
        const QString state = stateFolder(server);
        const QString cp = QStringLiteral("cp");
        const QString a = QStringLiteral("-a");
        const bool laidOut = QDir(m_run).removeRecursively() && QDir().mkpath(m_run)
            && runQuietly(m_run, cp, { a, state + QStringLiteral("/db"), QStringLiteral("db") })
            && (key == QLatin1String("cache") ? runQuietly(
                    m_run, cp, { a, state + QStringLiteral("/cache"), QStringLiteral("cache") })
                                              : key != QLatin1String("nocache")
                        || QDir().mkpath(m_run + QStringLiteral("/cache")));
        return laidOut && runQuietly(m_run, QStringLiteral("sync"), {});
    }

    bool runOnce(Variant &variant, const QString &server, const Release &release,
                 const QByteArray &digest, bool timed)
    {
        if (!resetRunFolder(server, variant.key)) {
            std::fprintf(stderr, "cannot lay out the older database in %s\n", qPrintable(m_run));
            return false;
        }
        const QString output = m_work + QStringLiteral("/output.txt");
        m_server.skipLog();
        const LaunchOutcome outcome = m_launcher.run(m_run, variant.arguments, output);
        const Served served = m_server.archiveRequestsSinceSkip();
        if (!outcome.succeeded())
            return failed(variant.label, outcome, output);
        if (treeDigest(m_run + QStringLiteral("/db")) != digest)
            return failed(variant.label + QStringLiteral(" left another tree than the ")
                              + release.name + QStringLiteral(" release's in db"),
                          outcome, output);
        if (timed) {
            variant.record(outcome);
            Traffic &traffic = m_traffic[variant.key];
            traffic.bytes.push_back(double(served.bytes));
            traffic.requests = served.requests;
            traffic.programLine = fetchLine(output);
        }
        return true;
    }

    // kiv-update's --verbose line about the bytes it fetched and the files it reused: the one
    // line that is not a request line.
    static QByteArray fetchLine(const QString &output)
    {
        QFile file(output);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.contains("reused") || line.contains("fetched"))
                return line.trimmed();
        return QByteArray();
    }

    static bool failed(const QString &what, const LaunchOutcome &outcome, const QString &output)
    {
        QFile text(output);
        text.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "%s failed (exit %d):\n%s\n", qPrintable(what), outcome.exitCode,
                     text.readAll().constData());
        return false;
    }

    ChildLauncher &m_launcher;
    DailyServer &m_server;
    QString m_work;
    QString m_run;
    QString m_program;
    QHash<QString, Traffic> m_traffic;
};

// ---------------------------------------------------------------------------------------------
// Results

// The medians that the goals compare, per release and server.
struct CaseFigures
{
    QString release;
    QString server;
    qint64 archiveBytes = 0;
    QHash<QString, double> seconds; // by variant key
    QHash<QString, double> bytes;
    QHash<QString, long> peakKiB;
};

CaseFigures printCase(const DailyBench &bench, const QList<Variant> &variants,
                      const Release &release, const QString &server, int rounds)
{
    CaseFigures figures { release.name, server, release.archiveBytes, {}, {}, {} };
    std::printf("\n%s release on the %s server: db.zip %lld bytes; median of %d rounds\n",
                qPrintable(release.name), qPrintable(server), release.archiveBytes, rounds);
    printTimesHeader(" archive bytes sent (of db.zip)  requests");
    for (const Variant &variant : variants) {
        const Traffic traffic = bench.traffic(variant.key);
        const double bytes = median(traffic.bytes);
        printTimes(variant);
        std::printf(" %12.0f (%5.1f %%) %9d\n", bytes,
                    100.0 * bytes / double(std::max<qint64>(1, release.archiveBytes)),
                    traffic.requests);
        figures.seconds[variant.key] = median(variant.seconds);
        figures.bytes[variant.key] = bytes;
        figures.peakKiB[variant.key] = variant.peakKiB;
    }
    for (const Variant &variant : variants) {
        const QByteArray line = bench.traffic(variant.key).programLine;
        if (!line.isEmpty())
            std::printf("  %s says: %s\n", qPrintable(variant.label), line.constData());
    }
    return figures;
}

void printGoal(const QByteArray &what, double value, double limit)
{
    std::printf("  %-58s %7.3f (at most %.2f): %s\n", what.constData(), value, limit,
                value <= limit ? "met" : "NOT met");
}

double ratio(double part, double whole)
{
    return whole > 0 ? part / whole : 0.0;
}

void printGoals(const QList<CaseFigures> &cases)
{
    std::printf("\ngoals (kiv-update with its kept archive)\n");
    for (const CaseFigures &figures : cases) {
        const QByteArray where = figures.release.toUtf8() + ", " + figures.server.toUtf8() + ": ";
        const double cache = figures.seconds.value(QStringLiteral("cache"));
        if (figures.release == QLatin1String("daily")) {
            printGoal(where + "archive bytes sent / archive size",
                      ratio(figures.bytes.value(QStringLiteral("cache")), figures.archiveBytes),
                      0.10);
            printGoal(where + "time / shell pipeline",
                      ratio(cache, figures.seconds.value(QStringLiteral("pipeline"))),
                      figures.server == QLatin1String("limited") ? 0.10 : 0.25);
        } else {
            printGoal(where + "time / without the kept archive",
                      ratio(cache, figures.seconds.value(QStringLiteral("nocache"))), 1.05);
        }
        // The run without a kept archive is the one today's program makes; page-sized noise
        // aside, keeping the archive must not raise the peak.
        printGoal(where + "peak RSS / without the kept archive",
                  ratio(double(figures.peakKiB.value(QStringLiteral("cache"))),
                        double(figures.peakKiB.value(QStringLiteral("nocache")))),
                  1.10);
    }
}

// ---------------------------------------------------------------------------------------------
// Main

struct Settings
{
    int rounds = 7;
    QString work;
    QString program = QStringLiteral(KIV_UPDATE_PROGRAM);
    QStringList servers { QStringLiteral("loopback"), QStringLiteral("limited") };
    QStringList releases { QStringLiteral("daily"), QStringLiteral("allchanged") };
    QByteArray rate = "2m";
    bool each = false;
};

bool parseSettings(const QStringList &arguments, Settings *settings)
{
    const auto list = [](const QString &value) { return value.split(QLatin1Char(',')); };
    return parseOptions(
        arguments, { { QStringLiteral("--each"), &settings->each } },
        {
            { QStringLiteral("--rounds"),
              [=](const QString &value) { settings->rounds = std::max(1, value.toInt()); } },
            { QStringLiteral("--work"),
              [=](const QString &value) { settings->work = QDir(value).absolutePath(); } },
            { QStringLiteral("--program"),
              [=](const QString &value) {
                  settings->program = QFileInfo(value).absoluteFilePath();
              } },
            { QStringLiteral("--servers"),
              [=](const QString &value) { settings->servers = list(value); } },
            { QStringLiteral("--releases"),
              [=](const QString &value) { settings->releases = list(value); } },
            { QStringLiteral("--rate"),
              [=](const QString &value) { settings->rate = value.toLatin1(); } },
        });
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
                     "usage: bench_daily_update [--rounds N] [--work DIR] [--program PATH] "
                     "[--servers loopback,limited] [--releases daily,allchanged] [--rate RATE] "
                     "[--each]\n");
        return 2;
    }
    if (nginxProgram().isEmpty()) {
        std::fprintf(stderr, "nginx is missing\n");
        return 1;
    }
    if (!readyToMeasure(launcher, { "curl", "md5sum", "unzip", "zip", "cp", "sync", "env", "find" },
                        settings.program))
        return 1;
    std::unique_ptr<QTemporaryDir> temporary;
    const QString work = workFolder(settings.work, temporary);

    Release older(QStringLiteral("older"));
    Release daily(QStringLiteral("daily"));
    Release allChanged(QStringLiteral("allchanged"));
    if (!prepareDailyRelease(work, &older, writeOlderTree)
        || !prepareDailyRelease(work, &daily, writeDailyTree)
        || !prepareDailyRelease(work, &allChanged, writeAllChangedTree)) {
        std::fprintf(stderr, "cannot make the sample releases in %s\n", qPrintable(work));
        return 1;
    }
    DailyServer server(work);
    if (!server.start(settings.rate)) {
        std::fprintf(stderr, "cannot start nginx (%s/nginx-daily/error.log)\n", qPrintable(work));
        return 1;
    }
    DailyBench bench(launcher, server, work, settings.program);
    std::printf("program:  %s\nserver:   nginx on loopback (%s), limited to %s/s (%s)\nwork:     "
                "%s\nstarting state: the older release (%d files, db.zip %lld bytes) installed by "
                "kiv-update; peak RSS of `true`: %ld KiB\n",
                qPrintable(settings.program), qPrintable(server.url(QStringLiteral("loopback"))),
                settings.rate.constData(), qPrintable(server.url(QStringLiteral("limited"))),
                qPrintable(work), older.files, older.archiveBytes, bench.floor().peakKiB);
    for (const QString &name : settings.servers) {
        if (!bench.installOlder(name, older))
            return 1;
    }

    QList<CaseFigures> cases;
    for (const Release *release : { &daily, &allChanged }) {
        if (!settings.releases.contains(release->name))
            continue;
        const QByteArray digest = releaseDigest(work, *release);
        if (digest.isEmpty() || !server.publish(*release))
            return 1;
        for (const QString &name : settings.servers) {
            QList<Variant> variants = bench.variants(name, release == &daily);
            if (!bench.measure(variants, name, *release, digest, settings.rounds, settings.each))
                return 1;
            cases.append(printCase(bench, variants, *release, name, settings.rounds));
            std::fflush(stdout);
        }
    }
    printGoals(cases);
    QDir(bench.runFolder()).removeRecursively();
    return 0;
}
