// The pump's local file jobs: sealing a file into its upload staging file, and
// opening a download's staging file into the verified target.
#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/mediakinds.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <sodium.h>

namespace {

// Limits the work per timer event so the event loop can run in between; 20 chunks take three
// events, ending at 8, 16 and 20.
constexpr qint64 chunksPerEvent = 8;
constexpr qint64 sniffBytes = 65536;
// TGA has no signature at its start; newer files end with this text and a zero byte, 18 bytes in
// all.
const QByteArray tgaFooter = QByteArrayLiteral("TRUEVISION-XFILE.");

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// What one job holds between timer events; shared with its abort action.
struct FileJob {
    QFile source;
    // Writes to a temporary file and replaces the target path only on commit, so a job that ends
    // early leaves no partial file there.
    QSaveFile target;
    QCryptographicHash plainHash{QCryptographicHash::Sha256};
    // Runs over the SHA-256 of each sealed chunk in order, not over the sealed bytes themselves.
    QCryptographicHash digestHash{QCryptographicHash::Sha256};
    qint64 index = 0;
    QJsonObject sealing;  // the manifest the chunks are sealed or opened under
    QTimer* timer = nullptr;
};

// Visual media never go to the blob store, whatever the file was called when it was staged.
bool looksVisual(QFile& source)
{
    // Moves the read position, so the caller has to seek back before sealing.
    const QString kind = mediaKindForBytes(source.read(sniffBytes));
    bool visual = !kind.isEmpty();
    if (!visual && source.size() >= 18 && source.seek(source.size() - 18))
        visual = source.read(17) == tgaFooter;
    return visual;
}

} // namespace

// Seals when the phase is "stage" and otherwise opens, with one loop for both directions. The work
// runs from a zero-interval timer, and the record passed in is a snapshot that each event compares
// with the stored one.
void ChatClient::startFileJob(const QString& key, const QJsonObject& record)
{
    const bool stage = record.value("phase").toString() == QLatin1String("stage");
    const QJsonObject manifest = record.value("manifest").toObject();
    const QString blob = manifest.value("blob").toString();
    const bool relayOnly = manifest.value("relayOnly").toBool();
    const qint64 size = manifest.value("size").toInteger(0);
    const qint64 chunkBytes = attachmentChunkBytes(manifest);
    const qint64 chunks = attachmentChunkCount(size, chunkBytes);

    QString sourcePath;
    QString targetPath;
    if (stage) {
        sourcePath = record.value("source").toString();
        targetPath = transferStagingPath(blob, true);
    } else {
        // This device's own sent copy of a relay-only medium serves its download.
        const bool ownCopy = relayOnly && record.value("from").toString() == uid
            && QFile::exists(transferStagingPath(blob, true));
        sourcePath = transferStagingPath(blob, ownCopy);
        targetPath = record.value("target").toString();
    }

    // Shared by the timer's handler and the abort action, so the files and hashes live until the
    // last of them is gone.
    auto job = std::make_shared<FileJob>();
    job->source.setFileName(sourcePath);
    job->target.setFileName(targetPath);
    if (sourcePath.isEmpty() || targetPath.isEmpty() || !job->source.open(QIODevice::ReadOnly)
        || !job->target.open(QIODevice::WriteOnly)) {
        transferFailed(key, record, "local_io");
        if (stage)
            emit attachmentStaged(blob);
        return;
    }
    job->target.setPermissions(ownerOnly);

    // Every staging run seals under a key of its own.
    job->sealing = manifest;
    if (stage) {
        // The new key exists only in the job's manifest until the run succeeds; the raw bytes are
        // wiped once their base64 copy is made.
        QByteArray fresh(32, '\0');
        randombytes_buf(fresh.data(), size_t(fresh.size()));
        job->sealing.insert("key", QString::fromLatin1(fresh.toBase64()));
        sodium_memzero(fresh.data(), size_t(fresh.size()));
    }

    job->timer = new QTimer(this);
    job->timer->setInterval(0);
    cancelFileJob = [job] {
        job->timer->stop();
        job->source.close();
        if (job->target.isOpen())
            job->target.cancelWriting();
        job->timer->deleteLater();
    };
    const quint64 generation = sessionGeneration;
    // Stops the timer and drops the abort action but leaves the files alone. The job stays usable
    // afterwards because the timer is deleted later, not at once.
    const auto endJob = [this, job] {
        cancelFileJob = nullptr;
        job->timer->stop();
        job->timer->deleteLater();
    };
    // Doesn't stop the timer, so endJob has to run first or the next event would carry on with a
    // failed job.
    const auto failJob = [this, key, record, blob, stage](const QString& code) {
        transferFailed(key, record, code);
        if (stage)
            emit attachmentStaged(blob);
    };

    connect(job->timer, &QTimer::timeout, this, [=, this] {
        if (generation != sessionGeneration) {
            // The session reset has dropped the abort action and cleared busy already.
            job->timer->stop();
            job->timer->deleteLater();
            return;
        }
        const QJsonObject stored = accountData.value("transfers").toObject().value(key).toObject();
        if (stored.value("run") != record.value("run") || stored.value("status").toString() == QLatin1String("cancelled")) {
            endJob();
            pumpInFlight = false;
            QTimer::singleShot(0, this, &ChatClient::pumpTransfers);
            return;
        }
        // A download is pointless once its message is gone, so this is looked up at each event.
        if (!stage
            && findAttachmentMessage(record.value("group").toBool(), record.value("from").toString(),
                                     record.value("id").toString())
                   .isEmpty()) {
            endJob();
            transferFailed(key, record, "unavailable");
            return;
        }
        // Runs once, before the first chunk is read. The rewind matters: without it, sealing would
        // start past the sniffed bytes.
        if (stage && !relayOnly && job->index == 0) {
            const bool visual = looksVisual(job->source);
            if (!job->source.seek(0) || visual) {
                endJob();
                failJob("media_resend_required");
                return;
            }
        }

        const qint64 last = qMin(chunks, job->index + chunksPerEvent);
        for (qint64 i = job->index; i < last; ++i) {
            job->index = i + 1;
            // A sealed chunk is 16 bytes longer than its plain one. For size 100 and chunkBytes
            // 40, opening reads 56, 56 and 36 bytes; staging asks for 40 each time and gets 20 at
            // the end.
            const qint64 length = stage ? chunkBytes : qMin(chunkBytes, size - i * chunkBytes) + 16;
            QByteArray input = job->source.read(length);
            bool ok = false;
            QByteArray output = cryptAttachmentChunk(stage, job->sealing, int(i), input, ok);
            if (!ok) {
                endJob();
                failJob("integrity");
                return;
            }
            if (job->target.write(output) != output.size()) {
                endJob();
                failJob("local_io");
                return;
            }
            job->plainHash.addData(stage ? input : output);
            if (stage)
                job->digestHash.addData(QCryptographicHash::hash(output, QCryptographicHash::Sha256));
            // Plain bytes leave memory as soon as they are hashed.
            (stage ? input : output).fill('\0');
        }
        // The timer is still running, so the next event continues from job->index.
        if (job->index < chunks)
            return;

        endJob();
        // Only opening has a known hash to compare with; staging produces it here and stores it in
        // the manifest below.
        const QString plain = QString::fromLatin1(job->plainHash.result().toHex());
        // A file that grew since it was staged is not the file that was staged.
        if (!job->source.atEnd() || (!stage && plain != manifest.value("sha256").toString())) {
            failJob("integrity");
            return;
        }
        // Comes after the hash check, so a download that doesn't match never appears under its
        // target name.
        if (!job->target.commit()) {
            failJob("local_io");
            return;
        }
        QFile::setPermissions(targetPath, ownerOnly);
        job->source.close();

        QJsonObject done = record;
        if (!stage) {
            done.insert("status", "complete");
            if (!relayOnly)
                QFile::remove(transferStagingPath(blob, false));
        } else {
            // The record takes over the manifest with this run's key and plain hash. The source
            // path goes, since later steps work from the staging file.
            done.insert("digest", QString::fromLatin1(job->digestHash.result().toHex()));
            job->sealing.insert("sha256", plain);
            done.insert("manifest", job->sealing);
            done.remove("source");
            done.insert("phase", relayOnly ? "relay" : "begin");
            done.insert("status", "active");
            if (relayOnly) {
                // The sender sees its medium at once, from its own sealed copy.
                QJsonObject shown = accountData;
                // Built on a copy that already holds the finished transfer, so message and
                // transfer are saved together and a refusal by acceptMediaMessage saves neither.
                QJsonObject transfers = shown.value("transfers").toObject();
                transfers.insert(key, done);
                shown.insert("transfers", transfers);
                if (!acceptMediaMessage(shown, done, uid) || !saveStore(shown)) {
                    transferFailed(key, record, "local_io");
                    return;
                }
            }
        }
        transferStepDone(key, done);
        if (stage)
            emit attachmentStaged(blob);
    });
    job->timer->start();
}
