/*
 * Checks the evidence of a report against the messages held locally and sends a list rebuilt from
 * them. submitReport looks up each item's row, compares text and attachment, and copies sender, id
 * and attachment details from the stored message. One item that fails ends the whole report, so
 * nothing is sent in part.
 */
#include "core/chatclient.h"
#include "transfers/attachmentmanifest.h"
#include "transfers/mediakinds.h"

void ChatClient::submitReport(QJsonObject submission, const QString& reportId)
{
    // The report must name the signed-in user as its reporter; one prepared under another account
    // is refused.
    if (uid.isEmpty() || submission.value("reporter") != QJsonValue(uid)) {
        fail(tr("请重新登录并确认举报内容。"));
        return;
    }
    const bool isGroup = submission.value("kind").toString() == QLatin1String("group");
    const QJsonArray candidates = isGroup ? groupMessages() : visibleMessages(false);
    const QString target = submission.value("target").toString();
    QJsonArray checked;
    for (const QJsonValue& value : submission.value("evidence").toArray()) {
        const QJsonObject item = value.toObject();
        QJsonObject row;
        for (const QJsonValue& candidateValue : candidates) {
            const QJsonObject candidate = candidateValue.toObject();
            if (candidate.value("localMedia").toBool())
                continue;
            const QString from = candidate.value("from").toString();
            // A private conversation is named by the other side: for user A, both A to B and B to
            // A give B.
            const QString conversation = isGroup ? candidate.value("gid").toString()
                                                 : (from == uid ? candidate.value("to").toString() : from);
            // A sequence number of at least 1 means the server has accepted the message. A pending
            // row has none, reads as 0 and does not match.
            if (conversation == target && candidate.value("from") == item.value("from")
                && candidate.value("id") == item.value("id")
                && candidate.value("status").toString() != QLatin1String("retracted")
                && candidate.value("seq").toInteger(0) >= 1) {
                row = candidate;
                break;
            }
        }
        bool found = !row.isEmpty() && item.value("text").isString();
        const QString text = item.value("text").toString();
        // Text that is given must equal the stored text exactly. Empty text passes here but is
        // accepted only with an attachment, as the next test shows.
        if (found && !text.isEmpty() && text != row.value("text").toString())
            found = false;
        if (found && text.isEmpty() && !item.contains("attachment"))
            found = false;
        QJsonObject evidence{{"from", row.value("from")}, {"id", row.value("id")}, {"text", text}};
        if (found && item.contains("attachment")) {
            const QJsonObject manifest = findAttachmentMessage(isGroup, row.value("from").toString(),
                                                               row.value("id").toString())
                                             .value("attachment")
                                             .toObject();
            // An attachment without a stored manifest, or one that still needs the relay, cannot
            // serve as evidence.
            if (manifest.isEmpty() || needsRelay(manifest)) {
                found = false;
            } else {
                const QJsonObject shown = item.value("attachment").toObject();
                // What the user was shown must match the stored manifest in these five fields. The
                // key and chunk size are not compared; they are taken from the manifest.
                for (const char* field : {"blob", "name", "mime", "size", "sha256"}) {
                    if (manifest.value(QLatin1String(field)) != shown.value(QLatin1String(field))) {
                        fail(tr("附件材料与当前原件不一致。"));
                        return;
                    }
                }
                evidence.insert("attachment", QJsonObject{{"mode", "sealed_blob"},
                                                          {"blob", manifest.value("blob")},
                                                          {"name", manifest.value("name")},
                                                          {"mime", manifest.value("mime")},
                                                          {"size", manifest.value("size")},
                                                          {"sha256", manifest.value("sha256")},
                                                          {"key", manifest.value("key")},
                                                          {"chunkBytes", attachmentChunkBytes(manifest)}});
            }
        }
        if (!found) {
            fail(tr("所选消息已不可见，请重新确认举报材料。"));
            return;
        }
        checked.append(evidence);
    }
    // Replaces the evidence passed in, so only the checked values are sent.
    submission.insert("evidence", checked);
    call({{"op", "report"}, {"id", reportId}, {"submission", submission}},
         [this](const QJsonObject& reply) { emit reportSubmitted(reply.value("receipt").toString()); });
}
