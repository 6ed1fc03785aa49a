/*
 * Runs a real ChatClient against a local test server and checks which "push_" requests it sends
 * and which registration the server ends up holding. Each test starts with a signed-in client and
 * an empty request record, then hands in tokens, changes settings or signs out, lets the traffic
 * settle and compares the record. Time comes from a clock the tests move by hand, so retry waits
 * pass without sleeping.
 */
#include "conversations/pushregistration.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// The keys match the fields of a server registration, so tokenLifecycle() can copy this object,
// add the settings and compare the whole.
const QJsonObject iosToken{{"platform", "ios"}, {"provider", "apns"}, {"pushToken", "apns-token-1"},
                           {"environment", "sandbox"}};

// Options for many conversations at once: "p:" or "g:" keys with the given flag.
void addOptions(QJsonObject& options, const QString& prefix, int count, const QString& flag)
{
    // Numbers are padded to four digits, as in "p:muted-0007", so the sorted key order is also the
    // numeric order.
    for (int i = 0; i < count; ++i)
        options.insert(QString("%1%2-%3").arg(prefix).arg(flag).arg(i, 4, 10, QChar('0')), QJsonObject{{flag, true}});
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and again around each data row, so
// no client or server is carried from one row to the next.
class PushRegistrationTest : public QObject {
    Q_OBJECT

private:
    // Declared before the client, so the client is destroyed first, the same order cleanup()
    // follows by hand.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    QString aliceUid;
    // Counted in seconds. init() does not set it back, so tests only add to it and rely on
    // differences, not on the absolute value.
    qint64 clock = 1'900'000'000;

    // The push requests the server has seen, in order.
    QList<QJsonObject> pushRequests() const
    {
        // Filtering by the "push_" prefix keeps other client traffic out of the counts the tests
        // compare.
        QList<QJsonObject> requests;
        for (const LocalChatServer::Received& received : bed->server().received()) {
            if (received.request.value("op").toString().startsWith("push_"))
                requests << received.request;
        }
        return requests;
    }
    QStringList pushOps() const
    {
        QStringList ops;
        for (const QJsonObject& request : pushRequests())
            ops << request.value("op").toString();
        return ops;
    }
    // Lets every call and every call it started end.
    void settle() { QVERIFY(ClientTestbed::quiesce(*alice)); }
    void setToken(const QJsonObject& token)
    {
        alice->setPushToken(token.value("platform").toString(), token.value("provider").toString(),
                            token.value("pushToken").toString(), token.value("environment").toString());
    }
    // The server is asked by user and device key. An empty object means that this device has no
    // registration.
    QJsonObject registration() const
    {
        return bed->server().pushRegistration(aliceUid, alice->devicePublicKey());
    }

private slots:
    void init()
    {
        // Installed before the client is created, so sign-in already runs on the test clock. The
        // lambda reads the member at each call, so a later "clock +=" takes effect at once.
        setPushClockForTesting([this] { return clock; });
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        alice = bed->registeredClient("alice");
        QVERIFY(alice);
        aliceUid = ChatClientProbe::uid(*alice);
        // The test runs every push step itself.
        settle();
        // Cleared only after settling; otherwise a late request from sign-in could land in the
        // record of the test.
        bed->server().clearReceived();
    }

    void cleanup()
    {
        alice.reset();
        bed.reset();
        // The installed function holds a pointer to this object, so it is removed once the client
        // that may call it is gone.
        setPushClockForTesting({});
    }

    // The road of one token: registered with the settings, kept in step, withdrawn.
    void tokenLifecycle()
    {
        // On the desktop nothing is sent until a platform hands in a token.
        alice->updatePushSettings();
        // An empty record proves something only after all calls have ended. A failed check inside
        // settle() returns from settle() alone, and the test itself carries on.
        settle();
        QVERIFY(pushRequests().isEmpty());

        setToken(iosToken);
        settle();
        QCOMPARE(pushOps(), QStringList{"push_register"});
        // Comparing the whole object makes an extra field fail as well as a missing one.
        QJsonObject expected = iosToken;
        expected.insert("enabled", true);
        expected.insert("dnd", false);
        expected.insert("mutedPrivate", QJsonArray());
        expected.insert("mutedGroups", QJsonArray());
        QCOMPARE(registration(), expected);
        const QJsonObject sent = pushRequests().first();
        // "token" is the client's own token; the one for push delivery travels as "pushToken".
        QCOMPARE(sent.value("token").toString(), ChatClientProbe::token(*alice));
        QCOMPARE(sent.value("v").toInt(), 1);

        // Unchanged settings: two ticks send nothing.
        alice->updatePushSettings();
        alice->updatePushSettings();
        settle();
        QCOMPARE(pushOps().size(), 1);

        // The option change sends the settings by itself, with no updatePushSettings() call. The
        // first argument, true, marks a group, and so the id lands in "mutedGroups".
        QVERIFY(alice->setConversationOption(true, "g-muted", "muted", true));
        settle();
        QCOMPARE(pushOps(), (QStringList{"push_register", "push_settings"}));
        const QJsonObject settings = pushRequests().last();
        QCOMPARE(settings.value("mutedGroups").toArray(), QJsonArray{"g-muted"});
        QVERIFY(!settings.contains("pushToken"));
        QCOMPARE(registration().value("mutedGroups").toArray(), QJsonArray{"g-muted"});

        // The notification switch reaches the server too.
        alice->setNotificationPreferences(false, true);
        settle();
        QCOMPARE(pushOps().size(), 3);
        // The first argument of setNotificationPreferences() arrives as "enabled", the second as
        // "dnd".
        QCOMPARE(pushRequests().last().value("enabled").toBool(), false);
        QCOMPARE(pushRequests().last().value("dnd").toBool(), true);

        // Another token is registered anew.
        QJsonObject android{{"platform", "android"}, {"provider", "fcm"}, {"pushToken", "fcm-token-2"},
                            {"environment", "production"}};
        setToken(android);
        settle();
        QCOMPARE(pushOps().last(), QString("push_register"));
        QCOMPARE(registration().value("pushToken").toString(), QString("fcm-token-2"));

        alice->unregisterPush();
        settle();
        QCOMPARE(pushOps().last(), QString("push_unregister"));
        // keys() returns sorted names, so the expected list must be alphabetical. A withdrawal
        // names no push token.
        QCOMPARE(pushRequests().last().keys(), (QStringList{"op", "token", "v"}));
        QVERIFY(registration().isEmpty());
        // After a withdrawal, neither a tick nor an option change may send anything, because there
        // is no token left to keep in step.
        const int count = pushOps().size();
        alice->updatePushSettings();
        QVERIFY(alice->setConversationOption(false, "p-muted", "muted", true));
        settle();
        QCOMPARE(pushOps().size(), count);
    }

    // At most one push request is under way; what changed meanwhile follows its reply.
    void oneRequestAtATime()
    {
        // The server records the request but keeps back its reply, which leaves the client in the
        // middle of a call.
        bed->server().holdReplies("push_register");
        setToken(iosToken);
        // settle() cannot serve here, since it waits for calls to end and this one is held. The
        // macro runs the event loop until the request has arrived.
        QTRY_COMPARE(bed->server().heldCount("push_register"), 1);
        // Of the changes made during the hold, only the end result counts. The token is again the
        // one being registered, so no second register or withdrawal follows; "g-1" is new, so one
        // "push_settings" does.
        QVERIFY(alice->setConversationOption(true, "g-1", "mentionsOnly", true));
        alice->unregisterPush();
        setToken(iosToken);  // a new token cancels the pending withdrawal
        alice->updatePushSettings();
        QCOMPARE(pushOps(), QStringList{"push_register"});
        bed->server().releaseReplies("push_register");
        settle();
        QCOMPARE(pushOps(), (QStringList{"push_register", "push_settings"}));
        QCOMPARE(pushRequests().last().value("mutedGroups").toArray(), QJsonArray{"g-1"});
    }

    void settingsFromOptions_data()
    {
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QJsonObject>("preferences");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("privateListed");
        QTest::addColumn<int>("groupsListed");

        // Both lists hold exactly 1024 entries, the most that is still sent. The next rows add one
        // key to one list, and going over in either list empties both and turns "enabled" off.
        QJsonObject many;
        addOptions(many, "p:", 1024, "muted");
        addOptions(many, "g:", 1024, "mentionsOnly");
        QTest::newRow("1024 in each list") << many << QJsonObject() << true << 1024 << 1024;
        QJsonObject tooManyPrivate = many;
        tooManyPrivate.insert("p:one-more", QJsonObject{{"muted", true}});
        QTest::newRow("1025 private") << tooManyPrivate << QJsonObject() << false << 0 << 0;
        QJsonObject tooManyGroups = many;
        tooManyGroups.insert("g:one-more", QJsonObject{{"muted", true}});
        QTest::newRow("1025 groups") << tooManyGroups << QJsonObject() << false << 0 << 0;
        // Over the limit, delivery is off whatever the preference says.
        QTest::newRow("1025 with notifications on")
            << tooManyGroups << QJsonObject{{"notificationsEnabled", true}} << false << 0 << 0;

        // Private gets "p:muted" and "G:upper", groups get "g:mentions-only" and "g:muted", hence
        // 2 and 2. "mentionsOnly" counts for groups only, and "pinned" counts for neither.
        const QJsonObject mixed{{"p:mentions-only", QJsonObject{{"mentionsOnly", true}}},
                                {"g:mentions-only", QJsonObject{{"mentionsOnly", true}}},
                                {"p:muted", QJsonObject{{"muted", true}}},
                                {"g:muted", QJsonObject{{"muted", true}, {"mentionsOnly", false}}},
                                {"g:neither", QJsonObject{{"pinned", true}}},
                                {"G:upper", QJsonObject{{"muted", true}}}};
        QTest::newRow("mentions only: groups listed, private not") << mixed << QJsonObject() << true << 2 << 2;
        // Switching notifications off keeps the lists, unlike going over the limit, which empties
        // them.
        QTest::newRow("notifications off, quiet")
            << mixed << QJsonObject{{"notificationsEnabled", false}, {"notificationsQuiet", true}} << false << 2 << 2;
    }

    void settingsFromOptions()
    {
        QFETCH(QJsonObject, options);
        QFETCH(QJsonObject, preferences);
        QFETCH(bool, enabled);
        QFETCH(int, privateListed);
        QFETCH(int, groupsListed);
        // The options go into the store in one save, before any token exists, so the first
        // register already carries them. Preferences are top-level keys beside "options".
        QJsonObject staged = ChatClientProbe::store(*alice);
        staged.insert("options", options);
        for (auto it = preferences.begin(); it != preferences.end(); ++it)
            staged.insert(it.key(), it.value());
        QVERIFY(alice->saveStore(staged));

        setToken(iosToken);
        settle();
        QCOMPARE(pushOps(), QStringList{"push_register"});
        const QJsonObject sent = pushRequests().first();
        QCOMPARE(sent.value("enabled").toBool(), enabled);
        QCOMPARE(sent.value("dnd").toBool(), preferences.value("notificationsQuiet").toBool());
        const QJsonArray mutedPrivate = sent.value("mutedPrivate").toArray();
        const QJsonArray mutedGroups = sent.value("mutedGroups").toArray();
        QCOMPARE(mutedPrivate.size(), privateListed);
        QCOMPARE(mutedGroups.size(), groupsListed);
        // The server took it: the lists keep within its limits.
        QCOMPARE(registration().value("mutedGroups").toArray(), mutedGroups);

        // Lists follow the key order of "options"; a key is listed without its prefix.
        QStringList expectedPrivate;
        QStringList expectedGroups;
        // Rebuilds the expected lists from the input. Any key that does not start with "g:" counts
        // as private, and mid(2) drops the two-character prefix.
        for (auto it = options.begin(); it != options.end(); ++it) {
            const QJsonObject entry = it.value().toObject();
            if (it.key().startsWith("g:") && (entry.value("muted").toBool() || entry.value("mentionsOnly").toBool()))
                expectedGroups << it.key().mid(2);
            else if (!it.key().startsWith("g:") && entry.value("muted").toBool())
                expectedPrivate << it.key().mid(2);
        }
        // Rows over the limit expect empty lists although the rebuilt ones are full, so contents
        // are compared only where entries are due; the size checks above cover the rest.
        if (privateListed > 0)
            QCOMPARE(mutedPrivate.toVariantList(), QVariant(expectedPrivate).toList());
        if (groupsListed > 0)
            QCOMPARE(mutedGroups.toVariantList(), QVariant(expectedGroups).toList());
        // Tied to the row's name: renaming that row would skip these checks without a failure.
        if (QByteArray(QTest::currentDataTag()).startsWith("mentions only")) {
            // "G:" is not a group prefix, and it sorts before the lower-case keys.
            QCOMPARE(mutedPrivate, (QJsonArray{"upper", "muted"}));
            QCOMPARE(mutedGroups, (QJsonArray{"mentions-only", "muted"}));
        }
    }

    void tokensOutsideTheKnownPairsAreIgnored_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("environment");
        // The known pairs are "ios" with "apns" and "android" with "fcm". The rows also show that
        // case matters and that an empty token is refused.
        QTest::newRow("ios with fcm") << "ios" << "fcm" << "t" << "sandbox";
        QTest::newRow("android with apns") << "android" << "apns" << "t" << "production";
        QTest::newRow("unknown environment") << "android" << "fcm" << "t" << "staging";
        QTest::newRow("environment in capitals") << "ios" << "apns" << "t" << "Production";
        QTest::newRow("platform in capitals") << "iOS" << "apns" << "t" << "sandbox";
        QTest::newRow("desktop platform") << "windows" << "wns" << "t" << "production";
        QTest::newRow("empty token") << "ios" << "apns" << "" << "sandbox";
    }

    void tokensOutsideTheKnownPairsAreIgnored()
    {
        QFETCH(QString, platform);
        QFETCH(QString, provider);
        QFETCH(QString, token);
        QFETCH(QString, environment);
        alice->setPushToken(platform, provider, token, environment);
        alice->updatePushSettings();
        settle();
        QVERIFY(pushRequests().isEmpty());

        // An ignored token does not replace the one in use.
        setToken(iosToken);
        settle();
        // Now a token is in use. The bad one must cause neither a new register nor a withdrawal.
        alice->setPushToken(platform, provider, token, environment);
        settle();
        QCOMPARE(pushOps(), QStringList{"push_register"});
        QCOMPARE(registration().value("pushToken").toString(), iosToken.value("pushToken").toString());
    }

    void failureWaitsFifteenSeconds_data()
    {
        QTest::addColumn<QString>("code");  // empty: the connection closes without a reply
        QTest::newRow("server busy") << "server_busy";
        QTest::newRow("invalid input") << "invalid_input";
        QTest::newRow("connection closed") << "";
    }

    void failureWaitsFifteenSeconds()
    {
        QFETCH(QString, code);
        LocalChatServer::Fault fault;
        fault.error = code;
        fault.close = code.isEmpty();
        // Only the first register meets the fault; the retry further down succeeds without it
        // being removed.
        bed->server().injectFault("push_register", fault);
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        setToken(iosToken);
        settle();
        QCOMPARE(pushOps(), QStringList{"push_register"});
        QVERIFY(registration().isEmpty());

        // One second short of the wait: neither a tick nor an option change may bring the retry
        // forward.
        clock += 14;
        alice->updatePushSettings();
        QVERIFY(alice->setConversationOption(true, "g-1", "muted", true));
        settle();
        QCOMPARE(pushOps().size(), 1);

        // 14 + 1 = 15 seconds, so the tick retries. It is a full register, since the server never
        // took the token, and it includes "g-1", muted during the wait.
        clock += 1;
        alice->updatePushSettings();
        settle();
        QCOMPARE(pushOps(), (QStringList{"push_register", "push_register"}));
        QCOMPARE(registration().value("mutedGroups").toArray(), QJsonArray{"g-1"});
        // Push failures are never shown.
        QCOMPARE(failed.size(), 0);
    }

    // "unknown_operation" switches push off for the session; a new sign-in starts afresh,
    // and without a new token it sends nothing.
    void unknownOperationStopsUntilTheNextSignIn()
    {
        // This handler stays for the rest of the test, so the register after the new sign-in is
        // refused too; only the number of requests matters there.
        bed->server().setHandler("push_register", [](const QJsonObject&, const QString&) {
            return QJsonObject{{"ok", false}, {"error", "unknown_operation"}};
        });
        QSignalSpy failed(alice.get(), &ChatClient::failed);
        setToken(iosToken);
        settle();
        QCOMPARE(pushOps(), QStringList{"push_register"});

        // Far beyond the fifteen-second wait, so the silence that follows cannot be the retry
        // delay.
        clock += 3600;
        alice->updatePushSettings();
        alice->unregisterPush();
        setToken(iosToken);
        QVERIFY(alice->setConversationOption(true, "g-1", "muted", true));
        settle();
        QCOMPARE(pushOps().size(), 1);
        QCOMPARE(failed.size(), 0);

        alice->logout();
        QVERIFY(bed->signIn(*alice, "alice"));
        settle();
        alice->updatePushSettings();
        settle();
        QCOMPARE(pushOps().size(), 1);

        setToken(iosToken);
        settle();
        QCOMPARE(pushOps().size(), 2);
    }

    void signOutForgetsTheToken()
    {
        setToken(iosToken);
        settle();
        QCOMPARE(pushOps(), QStringList{"push_register"});

        alice->logout();
        // Calls made while signed out leave nothing behind: the token is not used after the next
        // sign-in and the withdrawal is not sent later.
        alice->setPushToken("ios", "apns", "while-signed-out", "sandbox");
        alice->unregisterPush();
        alice->updatePushSettings();
        QVERIFY(bed->signIn(*alice, "alice"));
        settle();
        alice->updatePushSettings();
        QVERIFY(alice->setConversationOption(true, "g-1", "muted", true));
        settle();
        // The unchanged list also shows that signing out sent no "push_unregister" of its own.
        QCOMPARE(pushOps(), QStringList{"push_register"});

        // The same token again is a new registration: the last one went with the session.
        setToken(iosToken);
        settle();
        QCOMPARE(pushOps(), (QStringList{"push_register", "push_register"}));

        // A withdrawal goes out even when no token was registered in this session.
        alice->logout();
        QVERIFY(bed->signIn(*alice, "alice"));
        settle();
        alice->unregisterPush();
        settle();
        QCOMPARE(pushOps().last(), QString("push_unregister"));
        QVERIFY(registration().isEmpty());
    }
};

// Runs the tests with an event loop but no GUI. The moc include below is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(PushRegistrationTest)
#include "tst_pushregistration.moc"
