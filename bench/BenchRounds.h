#pragma once

// What the whole-update benchmarks share about their rounds: the variants compared, the shell
// pipeline a user would write instead of kiv-update, the rotating order of the runs, and the
// figures printed for each variant.
//
// Header-only so that each benchmark that wants it stays one source file.

#include "ChildLauncher.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

struct Variant
{
    Variant(const QString &key, const QString &label, const QStringList &arguments,
            bool installs = true)
        : key(key)
        , label(label)
        , arguments(arguments)
        , installs(installs)
    { }

    void record(const LaunchOutcome &outcome)
    {
        seconds.push_back(outcome.seconds);
        cpuSeconds.push_back(outcome.cpuSeconds);
        peakKiB = std::max(peakKiB, outcome.peakKiB);
    }

    QString key; // as named with --variants
    QString label;
    QStringList arguments;
    bool installs; // the run must leave the new release in db
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    long peakKiB = 0;
};

inline QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

inline QString curlCommand(const QString &url)
{
    return QStringLiteral("curl -sS -f -o a.zip ") + shellQuoted(url);
}

inline const QString UnzipCommand = QStringLiteral("unzip -q a.zip 'db/*' -d stage");

// Download, print the MD5, unpack into stage, flush and swap by renaming in the folder that holds
// db; with `removeOld`, then remove the old copy, the archive and the staging folder as
// kiv-update does.
inline QString shellPipeline(const QString &url, const QString &unpack, bool removeOld)
{
    return curlCommand(url) + QStringLiteral(" && md5sum a.zip && ") + unpack
        + QStringLiteral(" && sync -f stage && mv db old && mv stage/db db")
        + (removeOld ? QStringLiteral(" && rm -rf old a.zip stage") : QString());
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// One untimed round (round -1), then `rounds` timed ones; round r starts with variant r mod n,
// so that no variant always runs after the same other one.
inline bool runRotatingRounds(QList<Variant> &variants, int rounds,
                              const std::function<bool(Variant &, int round)> &runOnce)
{
    for (int round = -1; round < rounds; ++round) {
        for (int i = 0; i < variants.size(); ++i) {
            if (!runOnce(variants[(std::max(round, 0) + i) % variants.size()], round))
                return false;
        }
    }
    return true;
}

inline void printTimesHeader(const char *last)
{
    std::printf("  %-26s %9s %9s %9s %9s %12s %s\n", "", "median", "fastest", "slowest", "CPU",
                "peak RSS", last);
}

// The variant's times and peak, without the line's end, under printTimesHeader.
inline void printTimes(const Variant &variant)
{
    const auto [fastest, slowest]
        = std::minmax_element(variant.seconds.begin(), variant.seconds.end());
    std::printf("  %-26s %8.3fs %8.3fs %8.3fs %8.3fs %8ld KiB", qPrintable(variant.label),
                median(variant.seconds), *fastest, *slowest, median(variant.cpuSeconds),
                variant.peakKiB);
}

// Whether the launcher runs, the tools are on the PATH and the program can be run; names what is
// missing on standard error.
inline bool readyToMeasure(const ChildLauncher &launcher, std::initializer_list<const char *> tools,
                           const QString &program)
{
    bool missing = false;
    for (const char *tool : tools) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            std::fprintf(stderr, "%s is missing\n", tool);
            missing = true;
        }
    }
    if (missing || !launcher.isValid() || !QFileInfo(program).isExecutable()) {
        std::fprintf(stderr, "needs the launcher process, the tools and kiv-update (%s)\n",
                     qPrintable(program));
        return false;
    }
    return true;
}

// The work folder given with --work, made if missing, else a temporary one that `temporary`
// removes at the end.
inline QString workFolder(const QString &given, std::unique_ptr<QTemporaryDir> &temporary)
{
    if (!given.isEmpty()) {
        QDir().mkpath(given);
        return given;
    }
    temporary = std::make_unique<QTemporaryDir>();
    return temporary->path();
}

// Reads `--flag` and `--option value` arguments (after the program's name): a flag sets the bool
// it names, an option hands its value to its function. False for anything else.
inline bool parseOptions(const QStringList &arguments, const QHash<QString, bool *> &flags,
                         const QHash<QString, std::function<void(const QString &)>> &options)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &name = arguments.at(i);
        if (flags.contains(name))
            *flags.value(name) = true;
        else if (options.contains(name) && i + 1 < arguments.size())
            options.value(name)(arguments.at(++i));
        else
            return false;
    }
    return true;
}
