#include "source/ReplyFaults.h"

#include "TestRegistry.h"

#include <QtTest>

Q_DECLARE_METATYPE(ResponseVerdict::Kind)
Q_DECLARE_METATYPE(FailureKind)

// A finished reply decides the next step of its call by one set of rules: where a redirect
// leads, when a success is one, when a kept document still holds, and which fault every other
// end is, with what the retry rules and the wait need of it.
class ReplyFaultsTest : public QObject
{
    Q_OBJECT

private slots:
    void judgesEachEnd_data();
    void judgesEachEnd();
    void takesTheServersPause();
    void endsTheRunByItsFault();
    void namesNetworkErrorsByNote();
    void givesTheRetryItsReason();
};

namespace {

ResponseEnd endOf(int status, QNetworkReply::NetworkError error = QNetworkReply::NoError,
                  qint64 received = 0, qint64 length = -1)
{
    ResponseEnd end;
    end.status = status;
    end.error = error;
    end.received = received;
    end.length = length;
    return end;
}

} // namespace

void ReplyFaultsTest::judgesEachEnd_data()
{
    using Kind = ResponseVerdict::Kind;
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("withTarget");
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("rangeLength");
    QTest::addColumn<bool>("conditional");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<SourceFault>("fault");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<FailureKind>("failureKind");
    const int none = QNetworkReply::NoError;
    const int closed = QNetworkReply::RemoteHostClosedError;
    const int refused = QNetworkReply::ConnectionRefusedError;
    const SourceFault ok = SourceFault::None;
    const FailureKind noKind = FailureKind::Refused;
    QTest::newRow("redirect") << 302 << true << none << 0ll << -1ll << -1ll << false
                              << Kind::Redirect << ok << QStringList() << noKind;
    QTest::newRow("redirect status without a target")
        << 302 << false << none << 0ll << -1ll << -1ll << false << Kind::Failure
        << SourceFault::HttpStatus << QStringList { QStringLiteral("302") } << FailureKind::Status;
    QTest::newRow("success") << 200 << false << none << 10ll << 10ll << -1ll << false
                             << Kind::Success << ok << QStringList() << noKind;
    QTest::newRow("whole range") << 206 << false << none << 10ll << -1ll << 10ll << false
                                 << Kind::Success << ok << QStringList() << noKind;
    QTest::newRow("short range without a length")
        << 206 << false << none << 9ll << -1ll << 10ll << false << Kind::Failure
        << SourceFault::RangeMismatch << QStringList { QStringLiteral("9") }
        << FailureKind::Refused;
    QTest::newRow("not modified, asked") << 304 << false << none << 0ll << -1ll << -1ll << true
                                         << Kind::NotModified << ok << QStringList() << noKind;
    QTest::newRow("not modified, not asked")
        << 304 << false << none << 0ll << -1ll << -1ll << false << Kind::Failure
        << SourceFault::HttpStatus << QStringList { QStringLiteral("304") } << FailureKind::Status;
    QTest::newRow("no status") << 0 << false << refused << 0ll << -1ll << -1ll << false
                               << Kind::Failure << SourceFault::Unreachable << QStringList()
                               << FailureKind::Connection;
    QTest::newRow("broken off") << 200 << false << closed << 4ll << 10ll << -1ll << false
                                << Kind::Failure << SourceFault::BrokeOff
                                << QStringList { QStringLiteral("4"), QStringLiteral("10") }
                                << FailureKind::Connection;
    QTest::newRow("broken off without a length")
        << 200 << false << closed << 4ll << -1ll << -1ll << false << Kind::Failure
        << SourceFault::BrokeOffWithoutLength << QStringList { QStringLiteral("4") }
        << FailureKind::Connection;
    QTest::newRow("error status") << 404 << false << none << 9ll << 9ll << -1ll << false
                                  << Kind::Failure << SourceFault::HttpStatus
                                  << QStringList { QStringLiteral("404") } << FailureKind::Status;
}

void ReplyFaultsTest::judgesEachEnd()
{
    QFETCH(int, status);
    QFETCH(bool, withTarget);
    QFETCH(int, error);
    QFETCH(qint64, received);
    QFETCH(qint64, length);
    QFETCH(qint64, rangeLength);
    QFETCH(bool, conditional);
    ResponseEnd end = endOf(status, QNetworkReply::NetworkError(error), received, length);
    if (withTarget)
        end.redirectTarget = QUrl(QStringLiteral("/elsewhere"));
    const ResponseVerdict verdict
        = judgeResponse(end, rangeLength, conditional, QDateTime::currentDateTimeUtc());
    QTEST(verdict.kind, "kind");
    QTEST(verdict.failure.fault, "fault");
    QTEST(verdict.failure.details, "details");
    QTEST(verdict.failure.kind, "failureKind");
    if (verdict.kind == ResponseVerdict::Kind::Failure)
        QCOMPARE(verdict.failure.error, end.error);
    QCOMPARE(verdict.failure.retryAfterMs, qint64(-1));
}

void ReplyFaultsTest::takesTheServersPause()
{
    ResponseEnd end = endOf(503);
    end.retryAfter = "7";
    const ResponseVerdict verdict = judgeResponse(end, -1, false, QDateTime::currentDateTimeUtc());
    QCOMPARE(verdict.failure.fault, SourceFault::HttpStatus);
    QCOMPARE(verdict.failure.retryAfterMs, qint64(7000));
    // Only a status failure waits as the server asks.
    end = endOf(0, QNetworkReply::ConnectionRefusedError);
    end.retryAfter = "7";
    QCOMPARE(judgeResponse(end, -1, false, QDateTime::currentDateTimeUtc()).failure.retryAfterMs,
             qint64(-1));
}

void ReplyFaultsTest::endsTheRunByItsFault()
{
    QCOMPARE(exitCodeOf(SourceFault::None), ExitCode::Ok);
    QCOMPARE(exitCodeOf(SourceFault::Cancelled), ExitCode::Cancelled);
    QCOMPARE(exitCodeOf(SourceFault::NotHttpAddress), ExitCode::InvalidArgument);
    QCOMPARE(exitCodeOf(SourceFault::TooLarge), ExitCode::VerificationFailed);
    QCOMPARE(exitCodeOf(SourceFault::CannotWriteDownload), ExitCode::DatabaseError);
    QCOMPARE(exitCodeOf(SourceFault::RangeIgnored), ExitCode::VerificationFailed);
    QCOMPARE(exitCodeOf(SourceFault::RangeMismatch), ExitCode::VerificationFailed);
    QCOMPARE(exitCodeOf(SourceFault::HttpStatus), ExitCode::NetworkError);
    QCOMPARE(exitCodeOf(SourceFault::Unreachable), ExitCode::NetworkError);
}

void ReplyFaultsTest::namesNetworkErrorsByNote()
{
    QCOMPARE(requestNoteOf(QNetworkReply::ConnectionRefusedError),
             requestOutcome(RequestNote::ConnectionRefused));
    QCOMPARE(requestNoteOf(QNetworkReply::NetworkSessionFailedError),
             requestOutcome(RequestNote::NetworkUnavailable));
    // Qt's own text could quote the address with its user info: only the number is given.
    QCOMPARE(requestNoteOf(QNetworkReply::ProtocolFailure),
             requestOutcome(RequestNote::OtherNetworkError,
                            { QString::number(int(QNetworkReply::ProtocolFailure)) }));
}

void ReplyFaultsTest::givesTheRetryItsReason()
{
    TryFailure failure;
    failure.fault = SourceFault::HttpStatus;
    failure.details = QStringList { QStringLiteral("503") };
    failure.kind = FailureKind::Status;
    QCOMPARE(retryReason(failure, 503),
             requestOutcome(RequestNote::HttpStatus, { QStringLiteral("503") }));
    failure.fault = SourceFault::TimedOut;
    failure.details.clear();
    failure.kind = FailureKind::Stalled;
    QCOMPARE(retryReason(failure, 200), requestOutcome(RequestNote::TimedOut));
    failure.fault = SourceFault::Unreachable;
    failure.kind = FailureKind::Connection;
    failure.error = QNetworkReply::HostNotFoundError;
    QCOMPARE(retryReason(failure, 0), requestOutcome(RequestNote::HostNotFound));
    failure.fault = SourceFault::TooLarge;
    failure.kind = FailureKind::Refused;
    QCOMPARE(retryReason(failure, 200), sourceOutcome(SourceFault::TooLarge));
}

KIV_TEST_CLASS(ReplyFaultsTest)

#include "ReplyFaultsTest.moc"
