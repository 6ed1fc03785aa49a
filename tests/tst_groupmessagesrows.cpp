// Display rows, conversation options and recall pages of one signed-in client, on
// stores staged by the test and recall pages answered by the local server.
#include "conversations/recalls.h"
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {

// Malformed text makes fromJson give a null document, whose array() is empty. A typo in a staged
// literal therefore shows up as missing rows further on, not as a parse error here.
QJsonArray parsed(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// Replaces "ME" with the own uid in a staged JSON text.
QJsonArray parsedFor(const char* json, const QString& own)
{
    // The replacement hits each capital "ME" in the text, inside longer words too, so staged ids
    // and texts must not hold that pair of letters for another purpose.
    return QJsonDocument::fromJson(QString::fromUtf8(json).replace("ME", own).toUtf8()).array();
}

} // namespace

// One registered client serves all the slots, with its polling switched off so that the store
// changes only when a test acts. A test writes the store directly through the probe, then reads it
// back through the client's public methods or lets a canned recall page work on it. Since the
// client is shared, init() has to put the store and the loaded flags back before each run.
class GroupMessageRowsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> client;
    QString own;
    // The store as it stood once sign-in had settled. It is never changed afterwards, which is
    // what lets stage() begin from the same state each time.
    QJsonObject signedInStore;

    // Replaces the whole store by the sign-in snapshot plus the given fields. A given field takes
    // the place of the old value entirely, without merging inside lists or objects, and nothing
    // survives from an earlier call, so a test has to pass all it needs at once.
    void stage(const QJsonObject& fields)
    {
        QJsonObject data = signedInStore;
        for (auto it = fields.begin(); it != fields.end(); ++it)
            data.insert(it.key(), it.value());
        ChatClientProbe::store(*client) = data;
    }

    // Runs one recall poll against a canned page and waits for its end.
    bool pollRecalls(const QJsonObject& page)
    {
        // Only the first request gets the page; later ones find the end of the stream.
        auto first = std::make_shared<bool>(true);
        // The handler stays installed after this function returns, so it holds its own copy of the
        // page. The flag sits behind a shared pointer because the lambda's call operator is const
        // and because copies of the handler must agree on whether the page has been handed out.
        bed->server().setHandler("recalls", [page, first](const QJsonObject&, const QString&) {
            const QJsonObject answer = *first ? page : QJsonObject{{"ok", true}, {"events", QJsonArray()}};
            *first = false;
            return answer;
        });
        client->refreshRecalls();
        // True means only that no recall request is in flight any more, whether the page was taken
        // or refused. Callers have to check the store, the loaded flag or the failure signal
        // themselves.
        return QTest::qWaitFor([&] { return !ChatClientProbe::recallsInFlight(*client); }, 15000);
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        client = bed->registeredClient("rows");
        QVERIFY(client);
        ChatClientProbe::setPolling(*client, false);
        // Requests begun by the sign-in may still be running. A late answer could alter the store
        // after the snapshot or overwrite rows staged by the first test, so all three kinds must
        // have ended first.
        QVERIFY(QTest::qWaitFor([&] {
            return !ChatClientProbe::contactsInFlight(*client) && !ChatClientProbe::groupsInFlight(*client)
                && !ChatClientProbe::recallsInFlight(*client);
        }, 15000));
        own = ChatClientProbe::uid(*client);
        signedInStore = ChatClientProbe::store(*client);
    }

    // Runs before each slot and before each data row. Tests below switch the loaded flags off and
    // fill the store, and without this reset their leftovers would decide what the next row sees.
    void init()
    {
        ChatClientProbe::setListsLoaded(*client);
        ChatClientProbe::setRecallsLoaded(*client, true);
        stage({});
    }

    // Private rows appear only while contacts and recalls are known, and group rows also need the
    // groups. The test takes one flag away at a time with both kinds of message staged, so an
    // empty result can come only from the missing list.
    void rowsWaitForEveryList()
    {
        stage({{"messages", parsedFor(R"([{"from":"p1","to":"ME","id":"a","text":"hi","status":"received"}])", own)},
               {"groupMessages", parsed(R"([{"from":"p1","gid":"g1","id":"b","text":"yo","status":"received"}])")}});
        ChatClientProbe::setRecallsLoaded(*client, false);
        QVERIFY(client->messages().isEmpty());
        QVERIFY(client->groupMessages().isEmpty());
        ChatClientProbe::setRecallsLoaded(*client, true);
        // Missing groups must hide group rows without touching private ones, hence one private row
        // and no group row at this point.
        ChatClientProbe::setGroupsLoaded(*client, false);
        QCOMPARE(client->messages().size(), 1);
        QVERIFY(client->groupMessages().isEmpty());
        ChatClientProbe::setGroupsLoaded(*client, true);
        ChatClientProbe::setContactsLoaded(*client, false);
        QVERIFY(client->messages().isEmpty());
        ChatClientProbe::setContactsLoaded(*client, true);
        QCOMPARE(client->groupMessages().size(), 1);
    }

    // Each expected row lists the fields to compare; null means the field must be absent.
    void displayRows_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<QJsonArray>("stored");
        QTest::addColumn<QJsonArray>("blockedList");
        QTest::addColumn<QJsonArray>("expected");

        // Taken once for all rows of the table. The margin of 100 seconds in "later" has to
        // outlast the run of the whole table, or a row meant to be visible would expire before it
        // is checked.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString far = QString::number(now + 3600);
        const QString past = QString::number(now - 1);
        const QString later = QString::number(now + 100);
        // Each character is a single UTF-16 unit, so left(100) in the expected row keeps exactly
        // 100 of the 150 characters and cannot split a surrogate pair.
        const QString quote150 = QString(150, QChar(0x4E00));

        // Blocking p1 hides both directions of that conversation: "a", which p1 wrote, and "b",
        // which was sent to p1. Only "c" from p2 is left, so the expected size is 1.
        QTest::newRow("blocked author and own message to a blocked user")
            << false
            << parsedFor(R"([{"from":"p1","to":"ME","id":"a","text":"x","status":"received"},
                            {"from":"ME","to":"p1","id":"b","text":"y","status":"accepted"},
                            {"from":"p2","to":"ME","id":"c","text":"z","status":"received"}])", own)
            << parsed(R"([{"uid":"p1"}])") << parsed(R"([{"id":"c","favorite":false}])");
        // A passed "disappears" hides "a" and a passed "blobExpires" hides "c". Zero means no
        // expiry, which keeps "b", and "d" still has time left.
        QTest::newRow("expiry at the current second hides")
            << true
            << parsed(QString(R"([{"from":"p1","gid":"g","id":"a","text":"x","disappears":%1},
                                   {"from":"p1","gid":"g","id":"b","text":"x","disappears":0},
                                   {"from":"p1","gid":"g","id":"c","text":"x","blobExpires":%1},
                                   {"from":"p1","gid":"g","id":"d","text":"x","disappears":%2}])")
                          .arg(past, later).toUtf8().constData())
            << QJsonArray() << parsed(R"([{"id":"b"},{"id":"d"}])");
        // The quoted message q belongs to the conversation with p1. Row r sits in the one with p2,
        // so its quote stays an empty string, while s finds the text. The stored "forged" shows
        // that the quote text is looked up afresh and not taken from the row, and "authorRecovery"
        // must not reach the display.
        QTest::newRow("quote resolves within its conversation only")
            << false
            << parsedFor(R"([{"from":"p1","to":"ME","id":"q","text":"in p1","status":"received"},
                            {"from":"p2","to":"ME","id":"r","text":"x","quoteFrom":"p1","quoteId":"q","status":"received"},
                            {"from":"ME","to":"p1","id":"s","text":"x","quoteFrom":"p1","quoteId":"q","status":"accepted",
                             "quoteText":"forged","authorRecovery":"k"}])", own)
            << QJsonArray()
            << parsed(R"([{"id":"q","quoteText":null},{"id":"r","quoteText":""},
                          {"id":"s","quoteText":"in p1","authorRecovery":null}])");
        // Row a gets the first 100 units of the long text. Rows b, c and d quote a retracted
        // message, a blocked author and no author, and each still carries quoteText, but empty.
        // The blocked message "hid" has no row of its own, so seven stored rows give six.
        QTest::newRow("quote cut to 100 units; retracted and blocked quotes empty")
            << true
            << parsed(QString(R"([{"from":"p1","gid":"g","id":"long","text":"%1"},
                                   {"from":"p1","gid":"g","id":"gone","text":"","status":"retracted"},
                                   {"from":"p3","gid":"g","id":"hid","text":"blocked"},
                                   {"from":"p2","gid":"g","id":"a","quoteFrom":"p1","quoteId":"long"},
                                   {"from":"p2","gid":"g","id":"b","quoteFrom":"p1","quoteId":"gone"},
                                   {"from":"p2","gid":"g","id":"c","quoteFrom":"p3","quoteId":"hid"},
                                   {"from":"p2","gid":"g","id":"d","quoteFrom":"","quoteId":"long"}])")
                          .arg(quote150).toUtf8().constData())
            << parsed(R"([{"uid":"p3"}])")
            << parsed(QString(R"([{"id":"long"},{"id":"gone","favorite":null,"reactions":null},
                                   {"id":"a","quoteText":"%1"},{"id":"b","quoteText":""},{"id":"c","quoteText":""},
                                   {"id":"d","quoteText":""}])")
                          .arg(quote150.left(100)).toUtf8().constData());
        // Of the seven reactions two count: p2's and the pending one of Ab. The failed r3, the
        // heart that r5 takes back, r6 from a blocked user and r7 from another group drop out. Ab
        // is expected before p2 although p2 reacted first, so the names do not follow the stored
        // order. Reactions yield no rows themselves, which leaves one row.
        QTest::newRow("reactions added, taken back, failed and pending")
            << true
            << parsed(R"([{"from":"p1","gid":"g","id":"t","text":"target"},
                          {"from":"p2","gid":"g","id":"r1","kind":"reaction","text":"👍","add":true,"targetFrom":"p1","targetId":"t"},
                          {"from":"Ab","gid":"g","id":"r2","kind":"reaction","text":"👍","add":true,"targetFrom":"p1","targetId":"t","status":"pending"},
                          {"from":"aa","gid":"g","id":"r3","kind":"reaction","text":"👍","add":true,"targetFrom":"p1","targetId":"t","status":"failed"},
                          {"from":"p2","gid":"g","id":"r4","kind":"reaction","text":"❤","add":true,"targetFrom":"p1","targetId":"t"},
                          {"from":"p2","gid":"g","id":"r5","kind":"reaction","text":"❤","add":false,"targetFrom":"p1","targetId":"t"},
                          {"from":"p3","gid":"g","id":"r6","kind":"reaction","text":"😀","add":true,"targetFrom":"p1","targetId":"t"},
                          {"from":"p2","gid":"h","id":"r7","kind":"reaction","text":"😀","add":true,"targetFrom":"p1","targetId":"t"}])")
            << parsed(R"([{"uid":"p3"}])") << parsed(R"([{"id":"t","reactions":{"👍":["Ab","p2"]}}])");
        QTest::newRow("reactions of a retracted target are not shown")
            << true
            << parsed(R"([{"from":"p1","gid":"g","id":"t","text":"","status":"retracted"},
                          {"from":"p2","gid":"g","id":"r1","kind":"reaction","text":"👍","add":true,"targetFrom":"p1","targetId":"t"}])")
            << QJsonArray() << parsed(R"([{"id":"t","reactions":null,"favorite":null}])");
        // The target row itself must stay, and with its only reaction expired the "reactions"
        // field has to be absent, not an empty object.
        QTest::newRow("expired reaction is ignored")
            << true
            << parsed(QString(R"([{"from":"p1","gid":"g","id":"t","text":"x"},
                                   {"from":"p2","gid":"g","id":"r1","kind":"reaction","text":"👍","add":true,
                                    "targetFrom":"p1","targetId":"t","disappears":%1}])")
                          .arg(past).toUtf8().constData())
            << QJsonArray() << parsed(R"([{"id":"t","reactions":null}])");
        QTest::newRow("attachment loses its key")
            << false
            << parsedFor(R"([{"from":"p1","to":"ME","id":"a","text":"f.txt","attachment":{"blob":"b","key":"secret","name":"f.txt"}}])", own)
            << QJsonArray() << parsed(R"([{"id":"a","attachment":{"blob":"b","name":"f.txt"}}])");
        Q_UNUSED(far);
    }

    // The size check comes first because it makes at(i) valid in both lists. Rows are then
    // compared by position, so the table also fixes the display order. Fields of a row that the
    // table does not name are left unchecked.
    void displayRows()
    {
        QFETCH(bool, group);
        QFETCH(QJsonArray, stored);
        QFETCH(QJsonArray, blockedList);
        QFETCH(QJsonArray, expected);
        stage({{group ? "groupMessages" : "messages", stored}, {"blocked", blockedList}});
        const QJsonArray rows = client->visibleMessages(group);
        QCOMPARE(rows.size(), expected.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const QJsonObject row = rows.at(i).toObject();
            const QJsonObject want = expected.at(i).toObject();
            for (auto it = want.begin(); it != want.end(); ++it) {
                // A null in the table cannot be compared with the row's value, since value() on a
                // missing key gives undefined, which differs from null. Absence is therefore asked
                // for through contains().
                if (it.value().isNull())
                    QVERIFY2(!row.contains(it.key()), qPrintable(it.key()));
                else if (it.key() == QLatin1String("attachment"))
                    QVERIFY(!row.value("attachment").toObject().contains("key"));
                else
                    QVERIFY2(row.value(it.key()) == it.value(),
                             qPrintable(it.key() + ": " + QJsonDocument(row).toJson(QJsonDocument::Compact)));
            }
        }
    }

    // A favorite is stored under a prefix for the kind of conversation, then the author, then the
    // message id. "p:p1:1" therefore marks a private message and must leave group message 1 of the
    // same author unmarked, while "g:p1:2" marks message 2.
    void favoritesAndKeys()
    {
        QCOMPARE(favoriteKey(false, "a", "1"), QString("p:a:1"));
        QCOMPARE(favoriteKey(true, "a", "1"), QString("g:a:1"));
        stage({{"groupMessages", parsed(R"([{"from":"p1","gid":"g","id":"1","text":"x"},
                                             {"from":"p1","gid":"h","id":"2","text":"y"}])")},
               {"favorites", QJsonObject{{"g:p1:2", true}, {"p:p1:1", true}}}});
        const QJsonArray rows = client->groupMessages();
        QCOMPARE(rows.at(0).toObject().value("favorite"), QJsonValue(false));
        QCOMPARE(rows.at(1).toObject().value("favorite"), QJsonValue(true));
    }

    void attachQuoteChecksVisibility_data()
    {
        QTest::addColumn<QString>("quoteFrom");
        QTest::addColumn<QString>("quoteId");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("nothing quoted") << QString() << QString() << true;
        QTest::newRow("visible in the same conversation") << "p1" << "q" << true;
        // The id q exists with p2 as well, but the new message goes to p1. Author and id alone are
        // not enough; the quoted message has to belong to the conversation being written to.
        QTest::newRow("same id in another conversation") << "p2" << "q" << false;
        QTest::newRow("retracted") << "p1" << "gone" << false;
        QTest::newRow("missing") << "p1" << "none" << false;
    }

    void attachQuoteChecksVisibility()
    {
        QFETCH(QString, quoteFrom);
        QFETCH(QString, quoteId);
        QFETCH(bool, accepted);
        stage({{"messages", parsedFor(R"([{"from":"p1","to":"ME","id":"q","text":"x","status":"received"},
                                          {"from":"p2","to":"ME","id":"q","text":"x","status":"received"},
                                          {"from":"p1","to":"ME","id":"gone","text":"","status":"retracted"}])", own)}});
        // The payload names the conversation through "to". The copy kept beside it lets the
        // refused cases, and the one without a quote, prove that no half-written quote fields stay
        // behind.
        QJsonObject payload{{"from", own}, {"to", "p1"}, {"id", "new"}};
        const QJsonObject before = payload;
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QCOMPARE(client->attachQuote(payload, false, quoteFrom, quoteId), accepted);
        // An accepted quote carries only a reference. The text is left out because the display
        // resolves it from the stored message, as the displayRows table shows.
        if (accepted && !quoteId.isEmpty()) {
            QCOMPARE(payload.value("quoteId").toString(), quoteId);
            QVERIFY(!payload.contains("quoteText"));
        } else {
            QCOMPARE(payload, before);
        }
        QCOMPARE(failed.size(), accepted ? 0 : 1);
        if (!accepted)
            QCOMPARE(failed.first().first().toString(), QString("引用的消息已撤回或不可见。"));
    }

    void conversationOptions_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("accepted");
        // The limit is 2592000 seconds, 30 times 86400, and is itself allowed; one second more is
        // refused. Zero is valid and turns the expiry off.
        QTest::newRow("expiry at the limit") << "expireSeconds" << QJsonValue(2592000) << true;
        QTest::newRow("expiry above the limit") << "expireSeconds" << QJsonValue(2592001) << false;
        QTest::newRow("negative expiry") << "expireSeconds" << QJsonValue(-1) << false;
        QTest::newRow("fractional expiry") << "expireSeconds" << QJsonValue(60.5) << false;
        QTest::newRow("expiry off") << "expireSeconds" << QJsonValue(0) << true;
        QTest::newRow("expiry as digits") << "expireSeconds" << QJsonValue("60") << false;
        QTest::newRow("draft of 32768 bytes") << "draft" << QJsonValue(QString(32768, 'a')) << true;
        QTest::newRow("draft one byte over") << "draft" << QJsonValue(QString(32769, 'a')) << false;
        // The limit on a draft counts bytes of UTF-8, not characters. These 16384 characters take
        // three bytes each, 49152 in all, and are refused, although 32768 plain letters pass.
        QTest::newRow("draft of wide characters") << "draft" << QJsonValue(QString(16384, QChar(0x4E00))) << false;
        QTest::newRow("read arrival is not for the setter") << "readArrival" << QJsonValue(3) << false;
        QTest::newRow("key in another case") << "Pinned" << QJsonValue(true) << false;
        QTest::newRow("switch as a number") << "pinned" << QJsonValue(1) << false;
        QTest::newRow("read through") << "readThrough" << QJsonValue(12) << true;
        QTest::newRow("negative read through") << "readThrough" << QJsonValue(-3) << false;
    }

    void conversationOptions()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(bool, accepted);
        QCOMPARE(client->setConversationOption(true, "g1", key, value), accepted);
        const QJsonObject options = client->conversationOptions(true, "g1");
        // The store was reset before this row, so a refused key must be wholly absent. A value
        // that was corrected or cut and then stored would fail here too.
        QCOMPARE(options.contains(key), accepted);
        if (accepted)
            QCOMPARE(options.value(key), value);
        QVERIFY(!client->setConversationOption(true, "", "pinned", true));
    }

    // Setting an option to the value it already has reports success but neither signals a change
    // nor alters the file. The counts run 1, 1, 2, 2, 3: first mute, repeated mute, first unread
    // mark, repeated mark, unmute.
    void unchangedOptionIsNotSaved()
    {
        const QString path = ChatClientProbe::storePath(*client);
        QSignalSpy changed(client.get(), &ChatClient::changed);
        QVERIFY(client->setConversationOption(true, "g1", "muted", true));
        QCOMPARE(changed.size(), 1);
        const QByteArray written = readAll(path);
        QVERIFY(client->setConversationOption(true, "g1", "muted", true));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(readAll(path), written);
        client->markUnread(true, "g1");
        QCOMPARE(client->conversationOptions(true, "g1").value("manualUnread"), QJsonValue(true));
        QCOMPARE(changed.size(), 2);
        client->markUnread(true, "g1");
        QCOMPARE(changed.size(), 2);
        QVERIFY(client->setConversationOption(true, "g1", "muted", false));
        QCOMPARE(changed.size(), 3);
    }

    void optionsNeedASession()
    {
        auto signedOut = bed->newClient();
        QVERIFY(!signedOut->setConversationOption(false, "p1", "pinned", true));
        QVERIFY(signedOut->conversationOptions(false, "p1").isEmpty());
    }

    // The staged cursor is 4, so the first seq of a page must be at least 5 and each further one
    // must be larger than the one before. In the first row 5, 7, 6 breaks that at the last event.
    void recallPages_data()
    {
        QTest::addColumn<QJsonArray>("events");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("seq falls back") << parsed(R"([{"seq":5,"kind":"private","from":"p1","id":"a"},
                                                     {"seq":7,"kind":"private","from":"p1","id":"b"},
                                                     {"seq":6,"kind":"private","from":"p1","id":"c"}])")
                                        << "撤回记录无效。";
        QTest::newRow("first seq equals after") << parsed(R"([{"seq":4,"kind":"private","from":"p1","id":"a"}])")
                                                << "撤回记录无效。";
        QTest::newRow("kind in capitals") << parsed(R"([{"seq":5,"kind":"Group","from":"p1","id":"a"}])")
                                          << "撤回记录无效。";
        QTest::newRow("empty author") << parsed(R"([{"seq":5,"kind":"group","from":"","id":"a"}])")
                                      << "撤回记录无效。";
        QTest::newRow("events not an array") << QJsonArray() << "撤回记录格式错误。";
    }

    // A page is taken whole or not at all. The first row of the table begins with a valid event
    // for message "a", yet the store, with its text and its cursor of 4, must come out equal to
    // the copy made before.
    void recallPages()
    {
        QFETCH(QJsonArray, events);
        QFETCH(QString, refusal);
        const QJsonArray rows =
            parsedFor(R"([{"from":"p1","to":"ME","id":"a","text":"keep","status":"received"}])", own);
        stage({{"recallAfter", 4}, {"messages", rows}});
        const QJsonObject before = ChatClientProbe::store(*client);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        // Rows refused alike follow each other: each refusal is news here.
        ChatClientProbe::forgetRepeatedFailures(*client);
        QJsonObject page{{"ok", true}, {"more", false}};
        // An empty list in the table stands for the row where "events" is no array, so a plain
        // string is sent in its place. A really empty page would be valid and is covered by its
        // own test.
        page.insert("events", events.isEmpty() ? QJsonValue("none") : QJsonValue(events));
        QVERIFY(pollRecalls(page));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), refusal);
        QCOMPARE(ChatClientProbe::store(*client), before);
    }

    // Applies four recalls at once and follows them into every list they can touch: message rows,
    // both outboxes and the deferred entries. The same id "x" is used for a private message, a
    // group message and an own queued one, so a match on the id alone would retract too much.
    void recallEventsApply()
    {
        ChatClientProbe::setRecallsLoaded(*client, false);
        stage({{"messages", parsedFor(R"([{"from":"p1","to":"ME","id":"x","text":"private x","status":"received"},
                                          {"from":"ME","to":"p1","id":"mine","text":"queued","status":"pending"}])", own)},
               {"groupMessages", parsed(R"([{"v":1,"from":"p1","gid":"g","epoch":2,"id":"x","text":"group x","seq":9,
                                             "created":100,"disappears":99999999999,"status":"received","arrival":3,
                                             "quoteFrom":"p2","quoteId":"q","attachment":{"blob":"b"}}])")},
               {"outbox", parsed(R"([{"id":"mine","peer":"p1"}])")},
               // Own queued group messages: one recalled, one whose id another sender's recall names.
               {"groupOutbox", parsed(R"([{"id":"gmine","gid":"g"},{"id":"x","gid":"g"}])")},
               {"deferred", parsed(R"([{"kind":"group","from":"p1","id":"x"},{"kind":"private","from":"p1","id":"y"}])")}});
        QJsonObject page{{"ok", true}, {"more", true}};
        page.insert("events", parsedFor(R"([{"seq":1,"kind":"group","from":"p1","id":"x"},
                                            {"seq":2,"kind":"private","from":"ME","id":"mine"},
                                            {"seq":3,"kind":"group","from":"ME","id":"gmine"},
                                            {"seq":4,"kind":"group","from":"p9","id":"later"}])", own));
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QVERIFY(pollRecalls(page));
        QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.first().first().toString()));
        // "more" with progress asks again; the next, empty page ends the stream.
        QTRY_VERIFY(ChatClientProbe::recallsLoaded(*client));
        const QJsonObject data = ChatClientProbe::store(*client);
        // The cursor moves to the last seq of the page, 4. The empty page that follows must not
        // move it back.
        QCOMPARE(data.value("recallAfter").toInteger(), 4);
        const QJsonObject groupRow = data.value("groupMessages").toArray().first().toObject();
        // The retracted row is compared as a whole object. It keeps what places it in the
        // conversation and its expiry, has its text emptied, and loses the arrival number, the
        // quote reference and the attachment.
        QCOMPARE(groupRow, QJsonObject({{"v", 1}, {"from", "p1"}, {"gid", "g"}, {"epoch", 2}, {"id", "x"},
                                        {"text", ""}, {"seq", 9}, {"created", 100},
                                        {"disappears", 99999999999LL}, {"status", "retracted"}}));
        const QJsonArray privateRows = data.value("messages").toArray();
        QCOMPARE(privateRows.at(0).toObject().value("text").toString(), QString("private x"));
        QCOMPARE(privateRows.at(1).toObject().value("status").toString(), QString("retracted"));
        QVERIFY(data.value("outbox").toArray().isEmpty());
        // The recall of "gmine" came from the own uid and clears that queue entry. The one for "x"
        // named p1 as the author, so the own queued message with the same id still has to go out.
        QCOMPARE(data.value("groupOutbox").toArray(), parsed(R"([{"id":"x","gid":"g"}])"));
        QCOMPARE(data.value("deferred").toArray(), parsed(R"([{"kind":"private","from":"p1","id":"y"}])"));
        // No message "later" is stored yet, but its recall has to be remembered so that the
        // message can be recognised as withdrawn if it arrives afterwards. The memory is bound to
        // the kind as well, so the private lookup finds nothing.
        QVERIFY(isWithdrawn(data, "group", QJsonObject{{"from", "p9"}, {"id", "later"}}));
        QVERIFY(!isWithdrawn(data, "private", QJsonObject{{"from", "p9"}, {"id", "later"}}));
        QCOMPARE(recallKey("group", "p9", "later"), QString(R"(["group","p9","later"])"));
    }

    // A page that promises more but brings no event makes no progress, and asking again from the
    // same cursor could go on forever. The client has to treat it as the end: one request, the
    // list known, the cursor still 8.
    void emptyPageWithMoreEndsTheStream()
    {
        ChatClientProbe::setRecallsLoaded(*client, false);
        stage({{"recallAfter", 8}});
        // The server's log also holds requests of earlier tests, so only the difference counts.
        const int before = bed->server().receivedFor("recalls").size();
        QVERIFY(pollRecalls(QJsonObject{{"ok", true}, {"events", QJsonArray()}, {"more", true}}));
        QVERIFY(ChatClientProbe::recallsLoaded(*client));
        QCOMPARE(bed->server().receivedFor("recalls").size(), before + 1);
        QCOMPARE(ChatClientProbe::store(*client).value("recallAfter").toInteger(), 8);
    }

    // When the server does not know the operation, a client without a cursor may take the recalls
    // as known and show its rows. With a cursor stored it has received recalls before, so the list
    // stays unknown and the rows stay hidden.
    void serverWithoutRecalls_data()
    {
        QTest::addColumn<bool>("hasCursor");
        QTest::addColumn<bool>("known");
        QTest::newRow("no cursor yet") << false << true;
        QTest::newRow("cursor stored") << true << false;
    }

    void serverWithoutRecalls()
    {
        QFETCH(bool, hasCursor);
        QFETCH(bool, known);
        ChatClientProbe::setRecallsLoaded(*client, false);
        stage({{"recallAfter", 2}});
        // Leaving the field out of stage() would not be enough, because the sign-in snapshot may
        // already hold a cursor.
        if (!hasCursor)
            ChatClientProbe::store(*client).remove("recallAfter");
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QVERIFY(pollRecalls(QJsonObject{{"ok", false}, {"error", "unknown_operation"}}));
        QCOMPARE(ChatClientProbe::recallsLoaded(*client), known);
        QVERIFY(failed.isEmpty());
    }

    // The client goes first, while the testbed it was made from is still there.
    void cleanupTestCase()
    {
        client.reset();
    }
};

// The class is defined in a source file, so the moc output has to be included below it; without
// that include the signal and slot tables of Q_OBJECT would be missing when linking.
QTEST_MAIN(GroupMessageRowsTest)
#include "tst_groupmessagesrows.moc"
