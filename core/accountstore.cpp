/*
 * Keeps an account's local data in one sealed file and turns an accepted sign-in into a running
 * session. openSession locks the account directory, unseals the file, compares it with the
 * server's reply, and only then fills the session fields and starts polling. From then on
 * saveStore replaces accountData, writing the file first. The secret given at sign-in becomes
 * deviceSecret, the key for later saves.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "core/secretbytes.h"

#include <QFile>
#include <QJsonDocument>

bool ChatClient::saveStore(const QJsonObject& next)
{
    // An unchanged store counts as saved: no write and no signals.
    if (next == accountData)
        return true;
    const QByteArray sealed = sealLocal(QJsonDocument(next).toJson(QJsonDocument::Compact), deviceSecret);
    // Memory follows the disk: after a failure accountData still holds the old store.
    if (sealed.isEmpty() || storePath.isEmpty() || !writePrivateFile(storePath, sealed)) {
        fail(tr("聊天记录写入失败，请检查磁盘空间和权限。"));
        return false;
    }
    accountData = next;
    const bool heldChanged = recountDeferred();
    emit changed();
    if (heldChanged)
        emit deferredChanged();
    return true;
}

void ChatClient::openSession(const QJsonObject& reply, const QByteArray& secret, const QString& sessionToken)
{
    const QString username = reply.value("username").toString();
    const QString userId = reply.value("uid").toString();
    const QString directory = accountDirectory(username);

    // A local pointer owns the lock, so every early return below releases it; only success hands
    // it to accountLock.
    auto lock = std::make_unique<QLockFile>(directory + "/client.lock");
    if (!lock->tryLock(0)) {
        fail(tr("该账号已在另一个客户端打开。"));
        return;
    }

    const QString path = directory + "/" + sha256Hex(userId) + ".box";
    QJsonObject opened;
    QFile file(path);
    // Without a file the store starts empty. A file that exists but cannot be read ends the
    // sign-in, so it is not replaced by an empty store.
    if (file.exists()) {
        QByteArray plaintext;
        bool readable = file.open(QIODevice::ReadOnly) && openLocal(file.readAll(), secret, plaintext);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(plaintext, &parseError);
        wipeBytes(plaintext);
        readable = readable && parseError.error == QJsonParseError::NoError && document.isObject();
        if (!readable) {
            fail(tr("本地聊天记录无法解密。请保留原文件。"));
            return;
        }
        opened = document.object();
    }

    QJsonObject pins = opened.value("pins").toObject();
    // The first sign-in pins whatever key the reply carries; later ones must bring the same key.
    if (pins.contains(userId) && pins.value(userId) != reply.value("key")) {
        fail(tr("账号原始公钥发生变化，请核对服务地址与身份。"));
        return;
    }
    if (!serverInstanceId.isEmpty()) {
        if (opened.contains("serverInstanceId") && opened.value("serverInstanceId").toString() != serverInstanceId) {
            fail(tr("服务器实例已改变；请核对地址并使用独立的本地配置。"));
            return;
        }
        opened.insert("serverInstanceId", serverInstanceId);
        // Copied once, before this sign-in adds its own pin below; later sign-ins keep that first
        // copy.
        if (!opened.contains("legacyHistoryIdentities"))
            opened.insert("legacyHistoryIdentities", pins);
    }
    if (!accountRecoveryPublic.isEmpty()) {
        if (opened.contains("accountRecoveryPublic")
            && opened.value("accountRecoveryPublic").toString() != accountRecoveryPublic) {
            fail(tr("账户恢复公钥已变化，请核对服务器与账号身份。"));
            return;
        }
        opened.insert("accountRecoveryPublic", accountRecoveryPublic);
    }

    // The checks are over. Session members change only from here on, so a rejected sign-in leaves
    // them as they were.
    accountPublicKey = reply.value("key").toString();
    pins.insert(userId, accountPublicKey);
    opened.insert("pins", pins);
    deviceSecret = secret;
    const QString ownKey = devicePublicKey();
    QJsonArray devices;
    for (const QJsonValue& value : reply.value("devices").toArray()) {
        const QString key = value.toString();
        // The reply lists bare keys, so the key doubles as the id and the label stays empty.
        devices.append(QJsonObject{{"key", key}, {"id", key}, {"label", ""}, {"current", key == ownKey},
                                   {"status", "active"}});
    }
    ownDevices = devices;

    uid = userId;
    token = sessionToken;
    storePath = path;
    accountLock = std::move(lock);

    const QJsonValue publicUid = reply.value("publicUid");
    opened.insert("publicUid", publicUid.isString() ? publicUid.toString() : userId);
    // Set in memory only; the fields added above reach the file with the next saveStore that
    // changes something.
    accountData = opened;
    const bool heldChanged = recountDeferred();

    // The first tick comes a full interval later, hence the direct refresh() below. Signals wait
    // until the session is complete, because slots may read it.
    pollTimer.start();
    emit authenticated();
    emit changed();
    if (heldChanged)
        emit deferredChanged();
    refreshDevices();
    refresh();
}
