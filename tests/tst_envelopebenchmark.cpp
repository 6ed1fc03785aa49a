/*
 * Fills the store of one signed-in client by hand with pins and verified devices, then times two
 * calls on it: sealing one payload for eight devices and opening a page of 100 sealed envelopes.
 * Both benchmarks share that client and the device members, so initTestCase has to pass before
 * either can run. Each checks its outcome after the timed loop, so a call that gives up early
 * cannot count as a fast one.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "support/chatclientprobe.h"
#include "support/devicekeys.h"

#include <QTest>

#include <sodium.h>

#include <memory>

// Costs of the two hot paths: sealing one send for every device, and opening a sync page.
class EnvelopeBenchmark : public QObject {
    Q_OBJECT

private:
    Device mine;
    Device bobId;
    QList<Device> bobDevices = QList<Device>(7);
    Device aliceId;
    Device alicePhone;
    std::unique_ptr<ChatClient> client;

private slots:
    void initTestCase()
    {
        // sodium_init returns 0 on first use, 1 when the library is already set up and -1 on
        // failure, so anything from 0 up will do.
        QVERIFY(sodium_init() >= 0);
        client = std::make_unique<ChatClient>();
        signInAsDevice(*client, mine);
        QJsonArray bobVerified;
        for (const Device& device : bobDevices)
            bobVerified.append(device.key());
        ChatClientProbe::store(*client) = QJsonObject{
            {"pins", QJsonObject{{"me", mine.key()}, {"bob", bobId.key()}, {"alice", aliceId.key()}}},
            {"verifiedDevices", QJsonObject{{"bob", bobVerified}, {"alice", QJsonArray{alicePhone.key()}}}},
        };
    }

    void cleanupTestCase() { client.reset(); }

    void sealForEightDevices()
    {
        QJsonArray devices{bobId.key()};
        for (const Device& device : bobDevices)
            devices.append(device.key());
        const QJsonArray rosters{client->ownDeviceRoster(),
                                 QJsonObject{{"uid", "bob"}, {"key", bobId.key()}, {"devices", devices}}};
        // The text is 280 characters of three UTF-8 bytes each, so it takes 840 bytes before
        // sealing.
        const QJsonObject payload{
            {"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", QString(280, QChar(0x4f60))}};
        QJsonObject request;
        bool sealed = true;
        // The request is rebuilt in the loop because sealing writes its boxes into it. The call
        // stands left of && so that it still runs after a failure.
        QBENCHMARK {
            request = QJsonObject{{"op", "send"}, {"peer", "bob"}, {"id", "m1"}};
            sealed = client->sealDeviceEnvelopes(request, payload, rosters, false) && sealed;
        }
        QVERIFY(sealed);
        QCOMPARE(request.value("boxes").toObject().value("bob").toObject().size(), 8);
    }

    void openSyncPage()
    {
        QList<QJsonObject> page;
        for (int i = 0; i < 100; ++i) {
            const QString id = QString("m%1").arg(i);
            const QJsonObject payload{{"v", 1},
                                      {"from", "alice"},
                                      {"to", "me"},
                                      {"id", id},
                                      {"text", QString("message number %1 of the page").arg(i)},
                                      {"fromDevice", alicePhone.key()},
                                      {"toDevice", mine.key()},
                                      {"recipientUid", "me"}};
            page.append(QJsonObject{{"from", "alice"},
                                    {"to", "me"},
                                    {"id", id},
                                    {"seq", i + 1},
                                    {"multi", true},
                                    {"senderKey", alicePhone.key()},
                                    {"box", sealBox(payload, mine.publicKey, alicePhone.secretKey)}});
        }
        int opened = 0;
        // QBENCHMARK may repeat its block, so the count starts again in each pass; otherwise two
        // passes would give 200.
        QBENCHMARK {
            opened = 0;
            for (const QJsonObject& envelope : page) {
                if (!client->openEnvelopeFrom(envelope, "alice").isEmpty())
                    ++opened;
            }
        }
        QCOMPARE(opened, 100);
    }
};

QTEST_GUILESS_MAIN(EnvelopeBenchmark)
#include "tst_envelopebenchmark.moc"
