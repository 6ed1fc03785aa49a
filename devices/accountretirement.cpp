/*
 * Deletes the current account on the server and then clears what this device stored for it. A
 * fresh login gives a ticket, the ticket obtains a challenge for this device's key, and the proof
 * over that challenge goes with the delete request. Local files are touched only after the server
 * answers with "retired" set to true.
 */
#include "core/chatclient.h"
#include "devices/deviceproof.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

void ChatClient::retireAccount(const QString& typedUid, const QString& password)
{
    if (uid.isEmpty() || typedUid != uid || password.isEmpty()) {
        fail(tr("请核对当前 UID 并输入密码。"));
        return;
    }
    call({{"op", "login"}, {"identity", "uid:" + typedUid}, {"password", password}},
         [this, typedUid](const QJsonObject& loginReply) {
             const QString ticket = loginReply.value("ticket").toString();
             // The session may have changed while the login was under way, so uid is compared
             // again before the ticket is used.
             if (loginReply.value("uid") != QJsonValue(typedUid) || ticket.isEmpty() || uid != typedUid) {
                 fail(tr("注销身份核对失败。"));
                 return;
             }
             call({{"op", "device_challenge"}, {"ticket", ticket}, {"key", devicePublicKey()}},
                  [this, typedUid, ticket](const QJsonObject& challengeReply) {
                      const QByteArray proof = deviceProof(deviceSecret, challengeReply);
                      if (proof.isEmpty() || uid != typedUid) {
                          fail(tr("注销设备证明失败。"));
                          return;
                      }
                      call({{"op", "account_delete"},
                            {"confirmUid", typedUid},
                            {"ticket", ticket},
                            {"challenge", challengeReply.value("challenge")},
                            {"proof", QString::fromLatin1(proof)}},
                           [this](const QJsonObject& reply) {
                               if (reply.value("retired") != QJsonValue(true)) {
                                   fail(tr("服务器未确认注销。"));
                                   return;
                               }
                               wipeRetiredAccount();
                           });
                  });
         });
}

void ChatClient::wipeRetiredAccount()
{
    const QFileInfo storeFile(storePath);
    const QString directory = storeFile.absolutePath();
    const QString storeName = storeFile.fileName();
    // Source and target paths of transfers, which the sweep below must leave alone even when a
    // name looks like a staging file. They are read before resetSession(), since they come from
    // the account's data.
    QSet<QString> protectedPaths;
    const QJsonObject transfers = accountData.value("transfers").toObject();
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        for (const char* field : {"source", "target"}) {
            const QString path = it.value().toObject().value(QLatin1String(field)).toString();
            if (!path.isEmpty())
                protectedPaths.insert(QFileInfo(path).absoluteFilePath());
        }
    }
    resetSession();

    bool failedRemoval = false;
    if (!storeName.isEmpty()) {
        // With a store named "a.db", "a.db." plus 32 hex digits and ".upload" matches, while
        // "a.db.bak" does not. Escaping makes the dots in the store name literal.
        const QRegularExpression staging(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(storeName) + "\\.[0-9a-f]{32}\\.(upload|download)"));
        const QDir dir(directory);
        for (const QString& name : dir.entryList({storeName + ".*"}, QDir::Files | QDir::NoSymLinks, QDir::Unsorted)) {
            const QString path = dir.absoluteFilePath(name);
            if (!staging.match(name).hasMatch() || protectedPaths.contains(path))
                continue;
            if (!QFile::remove(path))
                failedRemoval = true;
        }
        const QString pendingBox = dir.absoluteFilePath("recovery-pending.box");
        if (QFile::exists(pendingBox) && !QFile::remove(pendingBox))
            failedRemoval = true;
        if (storeFile.exists() && !QFile::remove(storeFile.absoluteFilePath()))
            failedRemoval = true;
    }
    // A file that could not be removed is reported but does not stop the signals, because the
    // server has already retired the account.
    if (failedRemoval)
        fail(tr("账号已注销，部分本地缓存未能清除。"));
    emit changed();
    emit accountRetired();
}
