#include "RangedDownload.h"

#include "FileDigest.h"
#include "UpdateNote.h"
#include "core/Progress.h"
#include "source/DownloadSink.h"
#include "source/HttpFetcher.h"
#include "zip/DatabaseLayout.h"
#include "zip/DirectoryListing.h"

#include <QHash>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <system_error>
#include <vector>

namespace {

// Two spans closer than this are fetched as one: a request costs more than a few kilobytes.
constexpr qint64 MergeGap = 4096;
// However scattered the changes, no more requests than this.
constexpr int MaxRangeRequests = 64;
// The directories are held in memory for the comparison, and so is the end of the new archive
// as it arrives; larger ones are left to the whole download, whose extraction reads the
// directory entry by entry.
constexpr quint64 MaxComparedDirectory = 16 * 1024 * 1024;
// Kept bytes are copied in pieces of at most this size.
constexpr qint64 CopyChunk = 1024 * 1024;

// Bytes at from in the kept archive that go to to in the new one.
struct ByteCopy
{
    quint64 from = 0;
    quint64 to = 0;
    quint64 length = 0;
};

// One member's bytes: its local record, and whatever lies between it and the next one.
struct MemberSpan
{
    const ListedEntry *entry = nullptr;
    quint64 start = 0;
    quint64 length = 0;
};

// Where the members lie: each one's record runs from its local header to the next member's, the
// last one's to the directory. False when two members start at the same byte or one lies outside.
bool memberSpans(const DirectoryListing &listing, std::vector<MemberSpan> &spans)
{
    spans.clear();
    for (const ListedEntry &entry : listing.entries)
        spans.push_back({ &entry, entry.headerOffset, 0 });
    std::sort(spans.begin(), spans.end(),
              [](const MemberSpan &a, const MemberSpan &b) { return a.start < b.start; });
    for (size_t i = 0; i < spans.size(); ++i) {
        const quint64 end = i + 1 < spans.size() ? spans[i + 1].start : listing.bounds.offset;
        if (end <= spans[i].start)
            return false;
        spans[i].length = end - spans[i].start;
    }
    return true;
}

// Fetches that lie close together become one, and the closest ones are joined until no more
// requests are left than allowed. The bytes between them are fetched as well.
std::vector<ByteSpan> mergeFetches(std::vector<ByteSpan> fetches)
{
    std::vector<ByteSpan> merged;
    for (const ByteSpan &span : fetches) {
        if (!merged.empty()
            && span.offset - (merged.back().offset + merged.back().length) < MergeGap)
            merged.back().length = span.offset + span.length - merged.back().offset;
        else
            merged.push_back(span);
    }
    while (merged.size() > size_t(MaxRangeRequests)) {
        size_t closest = 1;
        qint64 smallestGap = std::numeric_limits<qint64>::max();
        for (size_t i = 1; i < merged.size(); ++i) {
            const qint64 gap = merged[i].offset - (merged[i - 1].offset + merged[i - 1].length);
            if (gap < smallestGap) {
                smallestGap = gap;
                closest = i;
            }
        }
        merged[closest - 1].length
            = merged[closest].offset + merged[closest].length - merged[closest - 1].offset;
        merged.erase(merged.begin() + qptrdiff(closest));
    }
    return merged;
}

// What to copy from the kept archive and what to fetch for the bytes before `end`: a member is
// copied when the kept archive holds one with the same central record and a record of the same
// length; every other byte is fetched.
struct AssemblyPlan
{
    std::vector<ByteCopy> copies;
    std::vector<ByteSpan> fetches;
    qint64 fetchBytes = 0;
};

bool planAssembly(const DirectoryListing &kept, const DirectoryListing &fresh, quint64 end,
                  AssemblyPlan &plan)
{
    std::vector<MemberSpan> keptSpans;
    std::vector<MemberSpan> freshSpans;
    if (!memberSpans(kept, keptSpans) || !memberSpans(fresh, freshSpans))
        return false;
    QHash<QByteArray, const MemberSpan *> keptByDescription;
    keptByDescription.reserve(int(keptSpans.size()));
    for (const MemberSpan &span : keptSpans)
        keptByDescription.insert(span.entry->description, &span);
    std::vector<ByteSpan> fetches;
    quint64 position = 0;
    for (const MemberSpan &span : freshSpans) {
        const MemberSpan *old = keptByDescription.value(span.entry->description);
        if (!old || old->length != span.length || span.start + span.length > end)
            continue;
        if (span.start > position)
            fetches.push_back({ qint64(position), qint64(span.start - position) });
        if (!plan.copies.empty()
            && plan.copies.back().from + plan.copies.back().length == old->start
            && plan.copies.back().to + plan.copies.back().length == span.start)
            plan.copies.back().length += span.length;
        else
            plan.copies.push_back({ old->start, span.start, span.length });
        position = span.start + span.length;
    }
    if (end > position)
        fetches.push_back({ qint64(position), qint64(end - position) });
    plan.fetches = mergeFetches(std::move(fetches));
    for (const ByteSpan &span : plan.fetches)
        plan.fetchBytes += span.length;
    return true;
}

// Writes a range's body at its place in the archive being rebuilt.
class PlacedSink : public DownloadSink
{
public:
    PlacedSink(FileHandle &file, qint64 offset)
        : m_file(file)
        , m_offset(offset)
    { }

    bool write(const QByteArray &block) override
    {
        if (!m_file.writeAt(m_offset + m_written, block.constData(), block.size()))
            return false;
        m_written += block.size();
        return true;
    }

    bool restart() override
    {
        m_written = 0;
        return true;
    }

    qint64 written() const { return m_written; }

private:
    FileHandle &m_file;
    const qint64 m_offset;
    qint64 m_written = 0;
};

// The kept archive's MD5, computed on a thread of its own while the requests are out, so that
// proving the kept archive costs no time of its own; where no thread can be had, on the
// caller's, when the result is asked for. An abandoned rebuild stops it. The run's cancel check
// is asked only on the caller's thread, which waits for the result in short steps.
class BackgroundDigest
{
public:
    explicit BackgroundDigest(const KeptArchive &kept)
        : m_kept(kept)
    {
        try {
            m_digest = std::async(std::launch::async, [this] { return digest({}); });
        } catch (const std::system_error &) { }
    }

    ~BackgroundDigest()
    {
        m_stop.store(true);
        if (m_digest.valid())
            m_digest.wait();
    }

    BackgroundDigest(const BackgroundDigest &) = delete;
    BackgroundDigest &operator=(const BackgroundDigest &) = delete;

    // The digest, or one not read when the run was cancelled first: the thread then stops at its
    // next chunk.
    FileDigest result(const CancelCheck &cancelCheck)
    {
        if (!m_digest.valid())
            return digest(cancelCheck);
        while (m_digest.wait_for(CancelPollInterval) != std::future_status::ready) {
            if (isCancelled(cancelCheck)) {
                m_stop.store(true);
                return FileDigest();
            }
        }
        return m_digest.get();
    }

private:
    static constexpr std::chrono::milliseconds CancelPollInterval { 50 };

    FileDigest digest(const CancelCheck &cancelCheck)
    {
        return digestOpenFile(m_kept.file, m_kept.size, false, [this, &cancelCheck] {
            return m_stop.load() || isCancelled(cancelCheck);
        });
    }

    const KeptArchive &m_kept;
    std::atomic<bool> m_stop { false };
    std::future<FileDigest> m_digest;
};

bool isStrongEtag(const QByteArray &etag)
{
    return !etag.isEmpty() && !etag.startsWith("W/");
}

class Rebuild
{
public:
    Rebuild(const FetchSettings &settings, const PublishedRelease &release, const KeptArchive &kept,
            const QString &installedMd5, FileHandle &archive, const CancelCheck &cancelCheck)
        : m_settings(settings)
        , m_release(release)
        , m_kept(kept)
        , m_installedMd5(installedMd5)
        , m_archive(archive)
        , m_cancelCheck(cancelCheck)
    { }

    RangedDownload run();

private:
    bool fetchTail(const DirectoryListing &kept);
    FetchResult askForTail(qint64 length, HashingFileSink &whole, CacheUse cacheUse);
    bool takeWholeFile(const HashingFileSink &whole);
    bool listNewDirectory(DirectoryListing &fresh);
    bool fetchSpan(const ByteSpan &span);
    bool proveKept(BackgroundDigest &keptDigest);
    bool copyKept(const std::vector<ByteCopy> &copies);
    bool verify();
    bool abandon(const Outcome &reason);
    bool abandon(UpdateNote reason, const QStringList &details = {})
    {
        return abandon(updateOutcome(reason, details));
    }

    const FetchSettings &m_settings;
    const PublishedRelease &m_release;
    const KeptArchive &m_kept;
    const QString m_installedMd5;
    FileHandle &m_archive;
    const CancelCheck &m_cancelCheck;
    FetchConnections m_connections;
    RangedDownload m_result;
    QByteArray m_etag; // of the first answer
    qint64 m_tailStart = 0; // where the bytes fetched from the end begin
};

// The requests go out first, while the kept archive is being proved; its bytes are copied once
// it is.
RangedDownload Rebuild::run()
{
    if (m_release.remoteMd5.isEmpty() && m_release.remoteSha256.isEmpty()) {
        abandon(UpdateNote::NoPublishedChecksum);
        return m_result;
    }
    DirectoryListing kept;
    if (!m_kept.isOpen()
        || !listCentralDirectory(m_kept.file, MaxArchiveEntries, MaxComparedDirectory, kept)) {
        abandon(kept.located ? UpdateNote::DirectoryTooLarge : UpdateNote::NoKeptArchive);
        return m_result;
    }
    BackgroundDigest keptDigest(m_kept);
    if (!m_archive.resize(0)) {
        abandon(UpdateNote::CannotWriteDownload);
        return m_result;
    }
    DirectoryListing fresh;
    AssemblyPlan plan;
    if (!fetchTail(kept) || m_result.ending == RangedDownload::Ending::WholeFile
        || !listNewDirectory(fresh))
        return m_result;
    if (!planAssembly(kept, fresh, quint64(m_tailStart), plan)) {
        abandon(UpdateNote::UnlistableArchive);
        return m_result;
    }
    if ((m_result.fetchedBytes + plan.fetchBytes) * 2 > m_result.archiveSize) {
        abandon(UpdateNote::MostlyChanged);
        return m_result;
    }
    for (const ByteSpan &span : plan.fetches) {
        if (!fetchSpan(span))
            return m_result;
    }
    if (proveKept(keptDigest) && copyKept(plan.copies) && verify())
        m_result.ending = RangedDownload::Ending::Rebuilt;
    return m_result;
}

// Only the archive the installed database came from may lend it bytes.
bool Rebuild::proveKept(BackgroundDigest &keptDigest)
{
    const FileDigest digest = keptDigest.result(m_cancelCheck);
    if (digest.read && digest.size == m_kept.size && digest.md5 == m_installedMd5)
        return true;
    return abandon(UpdateNote::NoKeptArchive);
}

// The end of the new archive, about as long as the kept archive's directory and end records
// with a little room to grow: the directory is most of what an update fetches, and a directory
// that grew more costs one request for the rest. The answer tells the archive's size.
bool Rebuild::fetchTail(const DirectoryListing &kept)
{
    const qint64 keptTail = kept.archiveSize - qint64(kept.bounds.offset);
    qint64 length = keptTail + keptTail / 16 + 1024;
    if (m_release.archiveSize > 0)
        length = qMin(length, m_release.archiveSize);
    HashingFileSink whole(m_archive, !m_release.remoteSha256.isEmpty());
    FetchResult fetched = askForTail(length, whole, CacheUse::Allowed);
    // An archive of another size is what a cache on the way shows that still holds the one of an
    // earlier release at the same address: the server itself is asked once before it counts. The
    // requests after it may be answered by the cache again: one that fetches the whole archive
    // for each request past it (a caching proxy that keeps what it passes on) has the new one by
    // then, and an answer from one that does not shows as the other archive's ETag or size.
    if (fetched.code == ExitCode::Ok && !fetched.wholeFile && m_release.archiveSize >= 0
        && fetched.contentRange.total != m_release.archiveSize) {
        m_result.askedPastCaches = true;
        if (m_settings.verbose)
            reportNote(updateOutcome(UpdateNote::AskingPastCaches));
        fetched = askForTail(length, whole, CacheUse::Revalidate);
    }
    if (fetched.code != ExitCode::Ok)
        return abandon(fetched.outcome());
    if (fetched.wholeFile)
        return takeWholeFile(whole);
    const ContentRange &range = fetched.contentRange;
    if (m_release.archiveSize >= 0 && range.total != m_release.archiveSize)
        return abandon(UpdateNote::SizeMismatch);
    if (range.total > MaxArchiveSize)
        return abandon(UpdateNote::ArchiveTooLarge);
    m_etag = fetched.etag;
    m_result.archiveSize = range.total;
    m_tailStart = range.first;
    if (!m_archive.resize(range.total)
        || !m_archive.writeAt(range.first, fetched.body.constData(), fetched.body.size()))
        return abandon(UpdateNote::CannotWriteDownload);
    return true;
}

// A server that does not serve ranges answers with the whole archive, which is then taken as its
// download.
FetchResult Rebuild::askForTail(qint64 length, HashingFileSink &whole, CacheUse cacheUse)
{
    ++m_result.requests;
    const FetchResult fetched
        = fetchRange(m_settings, m_release.archive, { -1, length }, QByteArray(), m_cancelCheck,
                     nullptr, &m_connections, cacheUse, { &whole, MaxArchiveSize });
    m_result.fetchedBytes += fetched.wholeFile ? whole.bytesWritten() : fetched.body.size();
    return fetched;
}

bool Rebuild::takeWholeFile(const HashingFileSink &whole)
{
    if (isCancelled(m_cancelCheck)) {
        m_result.ending = RangedDownload::Ending::Cancelled;
        return false;
    }
    m_result.ending = RangedDownload::Ending::WholeFile;
    m_result.archiveSize = whole.bytesWritten();
    m_result.md5 = whole.md5();
    m_result.sha256 = whole.sha256();
    return true;
}

// A directory that begins before the fetched end is fetched first.
bool Rebuild::listNewDirectory(DirectoryListing &fresh)
{
    if (listCentralDirectory(m_archive, MaxArchiveEntries, MaxComparedDirectory, fresh))
        return true;
    if (fresh.located && fresh.bounds.size > MaxComparedDirectory)
        return abandon(UpdateNote::DirectoryTooLarge);
    if (!fresh.located || fresh.bounds.offset >= quint64(m_tailStart))
        return abandon(UpdateNote::UnlistableArchive);
    const qint64 start = qint64(fresh.bounds.offset);
    if ((m_result.fetchedBytes + m_tailStart - start) * 2 > m_result.archiveSize)
        return abandon(UpdateNote::MostlyChanged);
    if (!fetchSpan({ start, m_tailStart - start }))
        return false;
    m_tailStart = start;
    if (listCentralDirectory(m_archive, MaxArchiveEntries, MaxComparedDirectory, fresh))
        return true;
    return abandon(UpdateNote::UnlistableArchive);
}

bool Rebuild::fetchSpan(const ByteSpan &span)
{
    PlacedSink sink(m_archive, span.offset);
    ++m_result.requests;
    const QByteArray ifRange = isStrongEtag(m_etag) ? m_etag : QByteArray();
    const FetchResult fetched = fetchRange(m_settings, m_release.archive, span, ifRange,
                                           m_cancelCheck, &sink, &m_connections);
    m_result.fetchedBytes += sink.written();
    if (fetched.code != ExitCode::Ok)
        return abandon(fetched.outcome());
    // Bytes of another version of the archive would make a mix of the two.
    if (fetched.etag != m_etag)
        return abandon(UpdateNote::ArchiveChangedMidway,
                       { QString::fromLatin1(m_etag), QString::fromLatin1(fetched.etag) });
    if (fetched.contentRange.total != m_result.archiveSize)
        return abandon(
            UpdateNote::ArchiveChangedMidway,
            { QString::number(m_result.archiveSize), QString::number(fetched.contentRange.total) });
    return true;
}

bool Rebuild::copyKept(const std::vector<ByteCopy> &copies)
{
    QByteArray buffer;
    for (const ByteCopy &copy : copies) {
        for (quint64 done = 0; done < copy.length;) {
            if (isCancelled(m_cancelCheck)) {
                m_result.ending = RangedDownload::Ending::Cancelled;
                return false;
            }
            const qint64 piece = qint64(qMin<quint64>(CopyChunk, copy.length - done));
            buffer.resize(int(piece));
            if (!m_kept.file.readAt(qint64(copy.from + done), buffer.data(), piece))
                return abandon(UpdateNote::NoKeptArchive);
            if (!m_archive.writeAt(qint64(copy.to + done), buffer.constData(), piece))
                return abandon(UpdateNote::CannotWriteDownload);
            done += quint64(piece);
        }
    }
    return true;
}

bool Rebuild::verify()
{
    FileStatus written;
    if (!m_archive.status(&written))
        return abandon(UpdateNote::CannotWriteDownload);
    if (written.size != m_result.archiveSize)
        return abandon(UpdateNote::RebuiltArchiveDiffers);
    const FileDigest digest
        = digestOpenFile(m_archive, written.size, !m_release.remoteSha256.isEmpty(), m_cancelCheck);
    if (isCancelled(m_cancelCheck)) {
        m_result.ending = RangedDownload::Ending::Cancelled;
        return false;
    }
    if (!digest.read)
        return abandon(UpdateNote::CannotWriteDownload);
    if (digest.size != m_result.archiveSize
        || (!m_release.remoteMd5.isEmpty() && digest.md5 != m_release.remoteMd5)
        || (!m_release.remoteSha256.isEmpty() && digest.sha256 != m_release.remoteSha256))
        return abandon(UpdateNote::RebuiltArchiveDiffers);
    m_result.md5 = digest.md5;
    m_result.sha256 = digest.sha256;
    return true;
}

// A cancelled request ends the run as a cancellation, not as a reason to download it all.
bool Rebuild::abandon(const Outcome &reason)
{
    if (isCancelled(m_cancelCheck)) {
        m_result.ending = RangedDownload::Ending::Cancelled;
        return false;
    }
    m_result.ending = RangedDownload::Ending::Abandoned;
    m_result.abandonedFor = reason;
    return false;
}

} // namespace

RangedDownload downloadChangedRanges(const FetchSettings &settings, const PublishedRelease &release,
                                     const KeptArchive &kept, const QString &installedMd5,
                                     FileHandle &archive, const CancelCheck &cancelCheck)
{
    return Rebuild(settings, release, kept, installedMd5, archive, cancelCheck).run();
}
