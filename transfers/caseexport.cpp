/*
 * Saves one attachment from a moderation case to a local path. The case is fetched first and
 * searched for the blob; evidence carried inline is then decoded and written at once, while a
 * sealed blob is fetched chunk by chunk, each reply asking for the next. The callbacks share one
 * CaseExport, which holds the save file and the running digest. The target path is replaced only
 * by the commit, which comes after the SHA-256 of the content has matched, and the outcome is
 * reported through caseAttachmentExported.
 */
#include "core/chatclient.h"
#include "core/secretbytes.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/mediakinds.h"

#include <QCryptographicHash>
#include <QSaveFile>

namespace {

constexpr qint64 MaxInlineEvidence = 49152;
constexpr qint64 MaxEvidenceSize = 2500000000LL;

// Standard Base64 that stops at the first character outside the alphabet.
bool strictBase64(const QJsonValue& value, QByteArray& decoded)
{
    // A missing or non-string value turns into an empty string, which decodes successfully to no
    // bytes, so callers still have to check size or digest. On failure `decoded` is left as it
    // was.
    auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return false;
    decoded = std::move(result.decoded);
    return true;
}

bool writeAll(QSaveFile& file, const QByteArray& bytes)
{
    // A short write counts as a failure, as does the -1 of a write error.
    return file.write(bytes) == bytes.size();
}

} // namespace

// One export, shared by its pending callbacks. Released uncommitted, the save file
// discards its temporary file and the target path stays as it was.
struct ChatClient::CaseExport {
    QString receipt;
    QString blob;
    QJsonObject manifest;
    QSaveFile file;
    QCryptographicHash hash{QCryptographicHash::Sha256};
};

void ChatClient::exportCaseAttachment(const QString& receipt, const QString& blob, const QString& targetPath)
{
    // The save file is opened only after the case has been answered and the attachment accepted,
    // so a refusal before that leaves no temporary file.
    if (receipt.isEmpty() || blob.isEmpty() || targetPath.isEmpty() || uid.isEmpty()) {
        emit caseAttachmentExported(receipt, blob, false);
        return;
    }
    auto state = std::make_shared<CaseExport>();
    state->receipt = receipt;
    state->blob = blob;
    state->file.setFileName(targetPath);

    moderationCall("mod_case", {{"receipt", receipt}}, [this, state](const QJsonObject& answer) {
        const auto finish = [this, state](bool ok) { emit caseAttachmentExported(state->receipt, state->blob, ok); };

        QJsonObject attachment;
        const QJsonArray evidence =
            answer.value("case").toObject().value("submission").toObject().value("evidence").toArray();
        for (const QJsonValue& element : evidence) {
            const QJsonObject candidate = element.toObject().value("attachment").toObject();
            if (candidate.value("blob").toString() == state->blob) {
                attachment = candidate;
                break;
            }
        }
        if (attachment.isEmpty())
            return finish(false);

        // Relay-only media never reach the server's store, so they are never evidence to save.
        const QJsonValue sizeValue = attachment.value("size");
        // A size that is missing, not a number or fractional, such as 12.5, becomes -1 and is
        // refused below.
        const qint64 size = sizeValue.isDouble() ? sizeValue.toInteger(-1) : -1;
        if (needsRelay(attachment) || size < 0 || size > MaxEvidenceSize)
            return finish(false);

        if (!state->file.open(QIODevice::WriteOnly))
            return finish(false);
        // Access is narrowed to the owner before the first plain byte is written.
        if (!state->file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return finish(false);

        // The order of this chain matters: decoding comes first, the size and digest checks next,
        // and the commit last, so a mismatch stops before the target is touched.
        if (attachment.value("mode").toString() != QLatin1String("sealed_blob")) {
            QByteArray data;
            const bool ok = strictBase64(attachment.value("data"), data) && size <= MaxInlineEvidence
                && size == data.size() && sha256HexBytes(data) == attachment.value("sha256").toString()
                && writeAll(state->file, data) && state->file.commit();
            return finish(ok);
        }

        // A report names no kind; the manifest is checked as a plain file.
        attachment.insert("kind", "file");
        if (!validAttachmentManifest(attachment))
            return finish(false);
        state->manifest = attachment;
        exportCaseChunk(state, 0);
    });
}

// Fetches, opens and appends chunk `index`, then asks for the next one or finishes. Chunks must
// arrive in ascending order, because both the file and the digest are built by appending.
void ChatClient::exportCaseChunk(std::shared_ptr<CaseExport> exportState, int index)
{
    const auto finish = [this, exportState](bool ok) {
        emit caseAttachmentExported(exportState->receipt, exportState->blob, ok);
    };
    call(
        {{"op", "mod_chunk"}, {"receipt", exportState->receipt}, {"blob", exportState->blob}, {"index", index}},
        [this, exportState, index, finish](const QJsonObject& reply) {
            CaseExport& state = *exportState;
            QByteArray box;
            // `opened` first carries the result of the decoding and is then overwritten by the
            // decryption, so one flag covers both.
            bool opened = strictBase64(reply.value("box"), box);
            QByteArray plain = opened ? cryptAttachmentChunk(false, state.manifest, index, box, opened)
                                      : QByteArray();
            // The reply's digest covers the sealed box, not the plain chunk; the manifest's digest
            // is compared with the whole plain file at the end.
            const bool written =
                opened && sha256HexBytes(box) == reply.value("sha256").toString() && writeAll(state.file, plain);
            if (written)
                state.hash.addData(plain);
            // Wiped before the failure exit, so the plain chunk is cleared on either outcome.
            wipeBytes(plain);
            if (!written)
                return finish(false);

            const qint64 count = attachmentChunkCount(state.manifest.value("size").toInteger(),
                                                      attachmentChunkBytes(state.manifest));
            // An empty file still counts one chunk, so index 0 is fetched and opened even for size
            // 0.
            if (index + 1 < count)
                return exportCaseChunk(exportState, index + 1);
            const bool ok = QString::fromLatin1(state.hash.result().toHex())
                                == state.manifest.value("sha256").toString()
                && state.file.commit();
            finish(ok);
        },
        [finish](const QString&) { finish(false); });
}
