// Speed of one avatar poll reply with 100 sealed images to open and 100 requests to answer.
#include "conversations/avatarcache.h"
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

// Builds 4024 bytes: 24 of header and 4000 computed from the seed. Seed 1 starts with 31, 38, 45.
// Seeds 0 to 100 start with different bytes, since 31 is odd and so its multiples repeat modulo
// 256 only after 256 steps; no two images are alike.
QByteArray avatarFile(int seed)
{
    QByteArray bytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    bytes.append(8, '\0');
    qToBigEndian(quint32(96), bytes.data() + 16);
    qToBigEndian(quint32(96), bytes.data() + 20);
    for (int i = 0; i < 4000; ++i)
        bytes.append(char((seed * 31 + i * 7) & 0xff));
    return bytes;
}

QByteArray randomSecret()
{
    QByteArray secret(32, '\0');
    // Eight 32-bit numbers fill the 32 bytes exactly.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(secret.data()), 8);
    return secret;
}

} // namespace

// Measures the client's reply handler alone, with contacts, sealed boxes and requests prepared
// outside the timed block and no server behind it.
class FriendAvatarsBenchmark : public QObject {
    Q_OBJECT

private slots:
    void pollReplyWithHundredImagesAndRequests()
    {
        QTemporaryDir directory;
        ChatClient client;
        const QString own = "100000000001";
        // The secret has to be in place first, because the public key that the boxes are sealed to
        // is derived from it.
        ChatClientProbe::deviceSecret(client) = randomSecret();
        ChatClientProbe::setStorePath(client, directory.filePath("store.box"));
        ChatClientProbe::signIn(client, own, "token");
        ChatClientProbe::setContactsLoaded(client, true);
        const QByteArray ownKeyBytes = publicKeyOf(ChatClientProbe::deviceSecret(client));
        const QString ownKey = client.devicePublicKey();
        const QByteArray ownImage = avatarFile(0);

        QJsonArray friends;
        QJsonArray avatars;
        QJsonArray requests;
        for (int i = 1; i <= 100; ++i) {
            const QString peer = QString::number(200000000000LL + i);
            const QByteArray secret = randomSecret();
            const QString key = QString::fromLatin1(publicKeyOf(secret).toBase64());
            const QByteArray image = avatarFile(i);
            const QString hash = avatarHashOf(image);
            // Each peer is listed with its own device key and the hash of its image, matching what
            // its box will say.
            friends.append(QJsonObject{{"uid", peer}, {"key", key}, {"devices", QJsonArray{key}}, {"avatarHash", hash}});
            const QJsonObject payload{{"purpose", "velmor.avatar.v1"}, {"kind", "user"},  {"scope", peer},
                                      {"hash", hash},                  {"from", peer},    {"to", own},
                                      {"fromKey", key},                {"targetKey", ownKey},
                                      {"png", QString::fromLatin1(image.toBase64())}};
            avatars.append(QJsonObject{{"scope", peer}, {"kind", "user"}, {"hash", hash}, {"from", peer},
                                       {"fromKey", key}, {"box", sealBox(payload, ownKeyBytes, secret)}});
            // Each request wants the client's own image for another peer, so one reply asks for
            // 100 separate answers.
            requests.append(QJsonObject{{"scope", own}, {"kind", "user"}, {"hash", avatarHashOf(ownImage)},
                                        {"to", peer}, {"targetKey", key}});
        }
        QJsonObject store{{"friends", friends}, {"selfAvatar", avatarHashOf(ownImage)}};
        QVERIFY(client.saveStore(store));
        QVERIFY(client.storeLocalAvatar(false, own, ownImage));
        // Taken once the own image is stored and before any peer's is. Each round starts again
        // from this state, so the 100 images are not already cached when the reply comes in.
        const QJsonObject cachedOwnOnly = client.store();
        const QJsonObject reply{{"ok", true}, {"avatars", avatars}, {"requests", requests}};

        // No server is set: each answer is refused at once, which this measure leaves in.
        QSignalSpy failed(&client, &ChatClient::failed);
        QBENCHMARK {
            ChatClientProbe::store(client) = cachedOwnOnly;
            ChatClientProbe::avatarPollReply(client, reply);
        }
        // The 100 peers' images and the client's own one.
        QCOMPARE(client.store().value("localAvatars").toObject().size(), 101);
        // A lower bound, because the benchmark may run its block several times and the spy adds up
        // the failures of the rounds.
        QVERIFY(failed.size() >= 100);
        ChatClientProbe::signIn(client, QString(), QString());
    }
};

QTEST_GUILESS_MAIN(FriendAvatarsBenchmark)
#include "tst_friendsavatarsbenchmark.moc"
