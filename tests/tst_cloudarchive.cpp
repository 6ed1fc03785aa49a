/*
 * Checks how archived texts reach a newly signed-in device, either through the recovery code or
 * through grants sealed by another device of the account, and what the client does with pages it
 * must refuse. Before each test two registered friends swap one text each on a test server, so the
 * archive holds two direct messages. Tests then add clients, wait on their stored state while the
 * event loop runs, and in some cases replace the server's history_sync handler to send a redaction
 * or a crafted page. Grants from an unverified device wait, so approval order matters.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/textarchive.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <sodium.h>

class CloudArchiveTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients, so it is destroyed after them; cleanup likewise drops both
    // clients before init replaces the bed.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;
    QString recoveryCode;

    // Gives false when a text is refused or 15 seconds pass. Empty outboxes on both sides mean
    // that no text is still waiting to be sent.
    bool exchangeTexts()
    {
        if (!alice->sendText(bobUid, "alice says hi") || !bob->sendText(aliceUid, "bob says hi"))
            return false;
        return QTest::qWaitFor([&] {
            return ChatClientProbe::store(*alice).value("outbox").toArray().isEmpty()
                && ChatClientProbe::store(*bob).value("outbox").toArray().isEmpty();
        }, 15000);
    }

    // Waits until the client holds a restored row with this text.
    bool restored(ChatClient& client, const QString& text, int timeoutMs = 20000)
    {
        // cloudRecovered tells a row rebuilt from the archive from one delivered live. While the
        // row is missing, the lookup gives false and the wait goes on.
        return QTest::qWaitFor([&] { return rowWithText(storedRows(client), text).value("cloudRecovered").toBool(); },
                               timeoutMs);
    }

private slots:
    void init()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob", &recoveryCode);
        QVERIFY(alice && bob);
        QVERIFY(!recoveryCode.isEmpty());
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        QVERIFY(exchangeTexts());
    }

    void cleanup()
    {
        alice.reset();
        bob.reset();
    }

    void recoveryCodeRestoresTheArchive()
    {
        auto fresh = bed->newClient();
        QSignalSpy authenticated(fresh.get(), &ChatClient::authenticated);
        fresh->recoverWithKey("alice", ClientTestbed::password, recoveryCode);
        QTRY_COMPARE(authenticated.size(), 1);
        QVERIFY(restored(*fresh, "alice says hi"));
        QVERIFY(restored(*fresh, "bob says hi"));
        const QJsonObject mine = rowWithText(storedRows(*fresh), "alice says hi");
        QCOMPARE(mine.value("status").toString(), QString("accepted"));
        QCOMPARE(mine.value("to").toString(), bobUid);
        QVERIFY(!mine.contains("arrival"));
        const QJsonObject theirs = rowWithText(storedRows(*fresh), "bob says hi");
        QCOMPARE(theirs.value("status").toString(), QString("received"));
        QCOMPARE(theirs.value("to").toString(), aliceUid);
        QVERIFY(theirs.value("cloudExpires").toInteger() > 0);
        // Both archive streams read to their end: the recovery secret is gone.
        QTRY_VERIFY(ChatClientProbe::recoverySecret(*fresh).isEmpty());
        QCOMPARE(fresh->messages().size(), 2);
    }

    void newDeviceRestoresThroughGrants()
    {
        auto second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        // Without a recovery secret, the device can get the old texts only through grants from a
        // device that already holds them.
        QVERIFY(ChatClientProbe::recoverySecret(*second).isEmpty());
        QVERIFY(restored(*second, "alice says hi"));
        QVERIFY(restored(*second, "bob says hi"));
        QCOMPARE(rowWithText(storedRows(*second), "bob says hi").value("status").toString(), QString("received"));
        // Progress is kept per kind of stream and target device. At least 2 is expected, as two
        // texts were exchanged.
        const QString position = "direct/" + second->devicePublicKey();
        QTRY_VERIFY(ChatClientProbe::store(*alice).value("grantPositions").toObject().value(position).toInteger() >= 2);
    }

    void grantFromUnverifiedDeviceWaits()
    {
        auto second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        QVERIFY(restored(*second, "bob says hi"));
        // The third device is approved by the second, so only the second grants it history,
        // and the third has not verified the second yet.
        auto third = bed->addDevice(*second, "alice");
        QVERIFY(third);
        const QString secondKey = second->devicePublicKey();
        QVERIFY(QTest::qWaitFor([&] {
            return ChatClientProbe::store(*third).value("pendingPrivateArchiveKeys").toObject().size() == 2;
        }, 20000));
        QVERIFY(rowWithText(storedRows(*third), "bob says hi").isEmpty());

        // A redaction drops one waiting entry.
        const QJsonObject pending = ChatClientProbe::store(*third).value("pendingPrivateArchiveKeys").toObject();
        const QJsonObject first = pending.begin().value().toObject();
        // The real handler is kept and called inside the wrapper, so cursors and grants stay
        // genuine and only items is replaced. It is put back before the later steps, which need
        // ordinary replies.
        const LocalChatServer::Handler real = bed->server().handler("history_sync");
        bed->server().setHandler("history_sync", [real, first](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = real(request, uid);
            reply.insert("items", QJsonArray{QJsonObject{{"kind", "redacted"}, {"from", first.value("from")},
                                                         {"id", first.value("id")}, {"scope", first.value("scope")},
                                                         {"seq", first.value("seq")}}});
            return reply;
        });
        QVERIFY(QTest::qWaitFor([&] {
            return ChatClientProbe::store(*third).value("pendingPrivateArchiveKeys").toObject().size() == 1;
        }, 10000));
        bed->server().setHandler("history_sync", real);

        third->verifyContactDevice(aliceUid, secondKey);
        QVERIFY(QTest::qWaitFor([&] {
            return ChatClientProbe::store(*third).value("pendingPrivateArchiveKeys").toObject().isEmpty();
        }, 10000));
        // Picks the text that must survive: if the dropped entry has the id of alice says hi, the
        // remaining one is bob says hi, and the other way round. Exactly one row may result.
        const QString redactedText = rowWithText(storedRows(*second), "alice says hi").value("id") == first.value("id")
            ? "bob says hi" : "alice says hi";
        QVERIFY(restored(*third, redactedText, 1000));
        QCOMPARE(storedRows(*third).size(), 1);
    }

    void historyGoesOnlyToDevicesVerifiedHere()
    {
        auto second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        QVERIFY(restored(*second, "bob says hi"));
        // Approved on the second device: verified there, not here on the first.
        auto third = bed->addDevice(*second, "alice");
        QVERIFY(third);
        const QString secondKey = second->devicePublicKey();
        const QString thirdKey = third->devicePublicKey();
        const QString identity = bed->server().account(aliceUid)->identityKey;
        QVERIFY(!alice->isDeviceVerified(aliceUid, thirdKey, identity));

        // The first device lists the third as active and owed history, and is done with the second.
        const auto entryOf = [&](const QString& key) {
            for (const QJsonValue& device : alice->devices()) {
                if (device.toObject().value("key").toString() == key)
                    return device.toObject();
            }
            return QJsonObject();
        };
        // The comma expression starts a refresh on each poll and then reads the list as it stands,
        // so an answer shows up in a later poll.
        QTRY_VERIFY_WITH_TIMEOUT(
            (alice->refreshDevices(), entryOf(thirdKey).value("status").toString() == QLatin1String("active")), 15000);
        QVERIFY(entryOf(thirdKey).value("historyBefore").toObject().value("direct").toInteger() > 0);
        // The second device's own history has to be fully granted first; otherwise the call tested
        // below would still have something to send.
        const qint64 secondOwed = entryOf(secondKey).value("historyBefore").toObject().value("direct").toInteger();
        QTRY_VERIFY_WITH_TIMEOUT(ChatClientProbe::store(*alice).value("grantPositions").toObject()
                                         .value("direct/" + secondKey).toInteger() >= secondOwed, 15000);
        QVERIFY(ClientTestbed::quiesce(*alice));

        // Asked now, with nothing owed to any device it verified, the first device sends nothing.
        const qsizetype calls = ChatClientProbe::callsUnderWay(*alice);
        alice->grantCloudText();
        QCOMPARE(ChatClientProbe::callsUnderWay(*alice), calls);
        QVERIFY(!ChatClientProbe::grantInFlight(*alice));
        // The second device does grant to the third, so requests naming the third key are expected
        // on the server. Only those carrying the first device's token would break the rule.
        const QString aliceToken = ChatClientProbe::token(*alice);
        for (const char* op : {"history_needed", "history_grant"}) {
            for (const auto& received : bed->server().receivedFor(QLatin1String(op))) {
                QVERIFY2(received.request.value("token").toString() != aliceToken
                             || received.request.value("targetKey").toString() != thirdKey,
                         op);
            }
        }
    }

    void diagnostics_data()
    {
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("line");
        // The number selects one defect that diagnostics builds in; the text is the log line it
        // must cause. Shapes 0, 1 and 7 to 9 spoil the page, 2 and 3 the grant around the binding,
        // 4 to 6 the binding sealed inside it.
        QTest::newRow("items not an array") << 0 << "history page invalid";
        QTest::newRow("cursor going back") << 1 << "history page invalid";
        QTest::newRow("grant from a stranger device") << 2 << "history grant author unavailable";
        QTest::newRow("box does not open") << 3 << "history decryption failed";
        QTest::newRow("binding for another owner") << 4 << "history binding rejected";
        QTest::newRow("empty text") << 5 << "history text rejected";
        QTest::newRow("binding for another server") << 6 << "history binding rejected";
        QTest::newRow("archive cursor going back") << 7 << "history page invalid";
        QTest::newRow("cursor beyond 64 bits") << 8 << "history page invalid";
        QTest::newRow("grant cursor beyond 64 bits") << 9 << "history page invalid";
    }

    void diagnostics()
    {
        QFETCH(int, shape);
        QFETCH(QString, line);
        auto second = bed->addDevice(*alice, "alice");
        QVERIFY(second);
        QVERIFY(restored(*second, "bob says hi"));
        const QString serverId = bed->server().serverId();
        // The genuine secret of the device that approved the second one. With it the crafted box
        // opens, so a rejection comes from the chosen defect and not from the sealing.
        const QByteArray grantorSecret = ChatClientProbe::deviceSecret(*alice);
        const QString grantorKey = alice->devicePublicKey();
        const QString targetKey = second->devicePublicKey();
        const QJsonArray before = storedRows(*second);

        // The sealed binding repeats the sender, id, scope and seq of the open grant around it and
        // names both device keys; shapes 4 to 6 change one field each.
        QJsonObject binding{{"purpose", "Velmor text grant v1"}, {"serverId", serverId}, {"owner", aliceUid},
                            {"group", false}, {"scope", bobUid}, {"from", bobUid}, {"id", "crafted"},
                            {"body", QJsonObject{{"text", "crafted text"}}}, {"seq", 99},
                            {"recipientKey", targetKey}, {"grantorKey", grantorKey}};
        if (shape == 4)
            binding.insert("owner", "777");
        if (shape == 5)
            binding.insert("body", QJsonObject{{"text", ""}});
        // Changes the first character so that the id keeps its length but differs in value: abc
        // becomes bbc, and 7bc becomes abc.
        if (shape == 6)
            binding.insert("serverId", QString(serverId).replace(0, 1, serverId.startsWith('a') ? "b" : "a"));
        // A random secret whose public key the account does not list. Shape 2 names that key while
        // the box is still sealed with Alice's secret, so the expected line is about the author
        // and not about decryption.
        QByteArray stranger(32, '\0');
        randombytes_buf(stranger.data(), 32);
        QJsonObject grant{{"kind", "grant"}, {"key", shape == 2 ? QString::fromLatin1(publicKeyOf(stranger).toBase64()) : grantorKey},
                          {"from", bobUid}, {"id", "crafted"}, {"scope", bobUid}, {"seq", 99},
                          {"expires", QDateTime::currentSecsSinceEpoch() + 600},
                          {"box", shape == 3 ? QString("AAAA") : sealBox(binding, base64Field(targetKey), grantorSecret)}};

        const LocalChatServer::Handler real = bed->server().handler("history_sync");
        bed->server().setHandler("history_sync", [shape, grant](const QJsonObject& request, const QString&) {
            // Group requests get no grant, so the crafted one arrives in the direct stream alone.
            // By default next repeats the cursor and grantNext moves on by one, which leaves the
            // cursors in order.
            const bool group = request.value("group").toBool();
            QJsonObject reply{{"ok", true}, {"items", QJsonArray{}}, {"grants", group ? QJsonArray{} : QJsonArray{grant}},
                              {"next", request.value("after")}, {"grantNext", request.value("grantAfter").toInteger() + 1}};
            if (shape == 0)
                reply.insert("items", QJsonObject{});
            if (shape == 1)
                reply.insert("grantNext", request.value("grantAfter").toInteger() - 1);
            if (shape == 7)
                reply.insert("next", request.value("after").toInteger() - 1);
            // This value and the negative one in shape 9 are valid JSON numbers that no 64-bit
            // integer can hold, so they test the range of a cursor and not just its order.
            if (shape == 8)
                reply.insert("next", 1.1e120);
            if (shape == 9)
                reply.insert("grantNext", -1.1e120);
            return reply;
        });
        const int linesBefore = clientLogMessages(*second).size();
        QVERIFY(QTest::qWaitFor([&] { return clientLogMessages(*second).size() > linesBefore; }, 10000));
        bed->server().setHandler("history_sync", real);
        const QStringList added = clientLogMessages(*second).mid(linesBefore);
        QVERIFY2(added.contains(line), qPrintable(added.join('|')));
        // Polling may fetch the page more than once, so the line may repeat, but a different line
        // fails the test.
        QVERIFY2(std::all_of(added.begin(), added.end(), [&](const QString& text) { return text == line; }),
                 qPrintable(added.join('|')));
        QCOMPARE(storedRows(*second), before);
    }
};

QTEST_MAIN(CloudArchiveTest)
#include "tst_cloudarchive.moc"
