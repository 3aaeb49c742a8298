#include "Duration.h"

namespace {

struct Unit
{
    char letter;
    quint64 seconds;
};

// Largest first: the order a duration must name them in.
constexpr Unit Units[] = {
    { 'w', 7 * 24 * 3600 }, { 'd', 24 * 3600 }, { 'h', 3600 }, { 'm', 60 }, { 's', 1 },
};

constexpr quint64 MaxDurationSeconds = quint64(100) * 366 * 24 * 3600;

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

std::optional<quint64> parseDuration(const QString &text)
{
    quint64 total = 0;
    size_t nextUnit = 0; // the units before this one are taken or skipped
    int at = 0;
    while (at < text.size()) {
        quint64 number = 0;
        const int start = at;
        for (; at < text.size() && isDigit(text.at(at)); ++at) {
            number = number * 10 + quint64(text.at(at).unicode() - '0');
            if (number > MaxDurationSeconds)
                return std::nullopt;
        }
        if (at == start)
            return std::nullopt;
        if (at == text.size()) { // a bare number: seconds, and only alone
            if (start != 0)
                return std::nullopt;
            return number;
        }
        const QChar letter = text.at(at++);
        while (nextUnit < std::size(Units) && QLatin1Char(Units[nextUnit].letter) != letter)
            ++nextUnit;
        if (nextUnit == std::size(Units))
            return std::nullopt;
        total += number * Units[nextUnit++].seconds;
        if (total > MaxDurationSeconds)
            return std::nullopt;
    }
    if (text.isEmpty())
        return std::nullopt;
    return total;
}

QString durationText(quint64 seconds)
{
    if (seconds == 0)
        return QStringLiteral("0s");
    QString text;
    // Weeks stay days in the report: "10d" reads more plainly than "1w3d".
    for (const Unit &unit : Units) {
        if (unit.letter == 'w' || seconds < unit.seconds)
            continue;
        text += QString::number(seconds / unit.seconds) + QLatin1Char(unit.letter);
        seconds %= unit.seconds;
    }
    return text;
}
