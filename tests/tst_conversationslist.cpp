// The conversation list, message search and conversation pages: rules on stores
// staged by the test, and the list of a real client whose friends write to it.
#include "conversations/conversationlist.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {

// Parses a staged JSON text with "ME" standing for the own uid.
QJsonValue staged(const QString& json, const QString& own)
{
    // The replacement is plain text and hits each capital "ME", in keys as well as values: "p:ME"
    // becomes "p:" followed by the uid. No other word in a staged text may contain these two
    // letters in capitals.
    QJsonParseError error{};
    // QString(json) makes a copy first, because replace() changes the string it is called on.
    const QJsonDocument document = QJsonDocument::fromJson(QString(json).replace("ME", own).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad staged JSON: %s", qPrintable(json));
    // Texts such as "[]" give an array and "{}" an object, so callers pick the matching toArray()
    // or toObject(). The wrong one would quietly give an empty value.
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Matches on the group flag as well as the id, since private chats and groups share one list.
// Without a match the object is empty, which listOfARealClient uses to wait for a row to appear.
QJsonObject rowFor(const QJsonArray& list, bool group, const QString& id)
{
    for (const QJsonValue& value : list) {
        const QJsonObject row = value.toObject();
        if (row.value("group").toBool() == group && row.value("id").toString() == id)
            return row;
    }
    return {};
}

// Keeps the order and the length of the rows: a row without the field adds an empty string, so a
// comparison of two results also compares the row counts.
QStringList idsOf(const QJsonArray& rows, const char* field = "id")
{
    QStringList ids;
    for (const QJsonValue& value : rows)
        ids << value.toObject().value(QLatin1String(field)).toString();
    return ids;
}

} // namespace

class ConversationsListTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients, so it is destroyed after them: members go in reverse order of
    // declaration.
    std::unique_ptr<ClientTestbed> bed;
    // Stores staged by the tests.
    std::unique_ptr<ChatClient> solo;
    // The uid of solo, put in for "ME" in staged texts.
    QString own;
    // Snapshot of solo's store right after sign-in. stage() starts from a copy of it, so nothing
    // one test stages reaches the next.
    QJsonObject signedInStore;
    // Real accounts: Alice and Carol are Bob's friends, Alice and Bob share a group.
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    std::unique_ptr<ChatClient> carol;
    QString aliceUid;
    QString bobUid;
    QString carolUid;
    QString gid;

    // Replaces five members and takes the rest from the snapshot. Anything a test adds besides
    // these, such as the "favorites" of search(), is gone after the next call.
    void stage(const QString& friendsJson, const QString& groupsJson, const QString& optionsJson,
               const QString& messagesJson, const QString& groupMessagesJson)
    {
        QJsonObject data = signedInStore;
        data.insert("friends", staged(friendsJson, own));
        data.insert("groups", staged(groupsJson, own));
        data.insert("options", staged(optionsJson, own));
        data.insert("messages", staged(messagesJson, own));
        data.insert("groupMessages", staged(groupMessagesJson, own));
        ChatClientProbe::store(*solo) = data;
    }

    // Each expected row lists only the members it checks; null means the member must be absent.
    static void compareRows(const QJsonArray& actual, const QJsonArray& expected)
    {
        // The ids are compared first: this checks the order and makes the lengths equal, so at(i)
        // below stays in range for both arrays. On a failure QCOMPARE leaves only this helper, but
        // the running test is still marked as failed.
        QCOMPARE(idsOf(actual), idsOf(expected));
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QJsonObject want = expected.at(i).toObject();
            const QJsonObject got = actual.at(i).toObject();
            // Walks the expected members, so an actual row may hold more than the test names.
            for (auto it = want.begin(); it != want.end(); ++it) {
                if (it.value().isNull())
                    QVERIFY2(!got.contains(it.key()), qPrintable(it.key()));
                else
                    QVERIFY2(got.value(it.key()) == it.value(),
                             qPrintable(it.key() + ": " + QJsonDocument(got).toJson(QJsonDocument::Compact)));
            }
        }
    }

private slots:
    // The order matters: solo must be at rest before its store is copied, and Bob must have an
    // account before Carol and the group can be tied to him.
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        solo = bed->registeredClient("solo");
        QVERIFY(solo);
        // With polling on, answers from the server could write into the stores that the tests
        // stage by hand.
        ChatClientProbe::setPolling(*solo, false);
        QVERIFY(ClientTestbed::quiesce(*solo));
        own = ChatClientProbe::uid(*solo);
        signedInStore = ChatClientProbe::store(*solo);

        // The pair of owning pointers is moved into the two members. These two come back as
        // friends already, while Carol is made a friend of Bob alone further down.
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        carolUid = ChatClientProbe::uid(*carol);
        QVERIFY(bed->makeFriends(*bob, *carol));
        // The group gets a plain pointer to Bob's client; the member keeps the ownership.
        gid = buildGroup(*alice, "Hikers", {bob.get()});
        QVERIFY(!gid.isEmpty());
    }

    // Ends the clients while bed still exists; bed itself goes with the test object.
    void cleanupTestCase()
    {
        solo.reset();
        alice.reset();
        bob.reset();
        carol.reset();
    }

    // Runs before each test function and each data row. It also repairs what a failed test leaves:
    // listWaitsForContacts switches the contacts off and would not reach the line that switches
    // them on again.
    void init()
    {
        ChatClientProbe::setListsLoaded(*solo);
        ChatClientProbe::setRecallsLoaded(*solo, true);
    }

    void listRules_data()
    {
        // The first five columns are the arguments of stage() in its order, and the last one holds
        // the rows for compareRows().
        QTest::addColumn<QString>("friends");
        QTest::addColumn<QString>("groups");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("messages");
        QTest::addColumn<QString>("groupMessages");
        QTest::addColumn<QString>("expected");

        // The name is the remark, else the nickname, else the username: f1 has all three and shows
        // "Best", f3 has empty strings for the first two and shows "u3". A group without a name
        // gives an empty one. With no messages all times are 0 and the ids decide.
        QTest::newRow("names, and the id order of conversations without messages")
            << R"([{"uid":"f3","username":"u3","nickname":"","remark":""},
                   {"uid":"f1","username":"u1","nickname":"Nick","remark":"Best"},
                   {"uid":"f2","username":"u2","nickname":"Nick2"}])"
            << R"([{"gid":"g1","members":[]},{"gid":"g0","name":"Club","members":[]}])"
            << "{}" << "[]" << "[]"
            << R"([{"id":"f1","name":"Best","group":false,"unread":0,"time":0,"preview":null,"notify":null},
                   {"id":"f2","name":"Nick2"},{"id":"f3","name":"u3"},
                   {"id":"g0","name":"Club","group":true},{"id":"g1","name":""}])";
        // s9 is not among the friends and gOld not among the groups. The group message was written
        // by f1, yet it must not count in the private row of f1, which stays at 0 unread with no
        // time and no preview.
        QTest::newRow("strangers and former groups give no row and count nowhere")
            << R"([{"uid":"f1","username":"u1"}])" << "[]" << "{}"
            << R"([{"from":"s9","to":"ME","id":"a","text":"hi","status":"received","seq":1,"arrival":1,"created":50}])"
            << R"([{"from":"f1","gid":"gOld","id":"b","text":"yo","status":"received","seq":1,"arrival":2,"created":60}])"
            << R"([{"id":"f1","unread":0,"time":0,"preview":null}])";
        // The "show" option alone brings up the row, although uid ME is not among the friends and
        // no message exists.
        QTest::newRow("the self conversation is shown once asked for, without a preview")
            << "[]" << "[]" << R"({"p:ME":{"show":true}})" << "[]" << "[]"
            << R"([{"id":"ME","name":"发给自己","group":false,"preview":null,"unread":0}])";
        // No read mark is staged, so a received row from a friend with this seq and arrival would
        // count as unread. Here it does not, but it still sets the time, latestSeq and
        // latestArrival.
        QTest::newRow("a message to oneself shows the self conversation, never unread")
            << "[]" << "[]" << "{}"
            << R"([{"from":"ME","to":"ME","id":"a","text":"note","status":"received","seq":3,"arrival":1,"created":70}])"
            << "[]"
            << R"([{"id":"ME","preview":"note","unread":0,"time":70,"latestSeq":3,"latestArrival":1}])";
        // Rows a and b tie at 80 and b stands later, so "second" is shown. Row c is older at 79
        // and gives no preview, yet its seq 5 and arrival 3 are the highest: the latest marks are
        // maxima over the rows, not those of the preview row. A readArrival of 9 covers arrivals 2
        // and 3.
        QTest::newRow("equal times: the preview of the later row in the store")
            << R"([{"uid":"f1","username":"u1"}])" << "[]" << R"({"p:f1":{"readArrival":9}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"first","status":"received","seq":4,"arrival":2,"created":80},
                   {"from":"ME","to":"f1","id":"b","text":"second","status":"accepted","seq":3,"created":80},
                   {"from":"f1","to":"ME","id":"c","text":"older","status":"received","seq":5,"arrival":3,"created":79}])"
            << "[]"
            << R"([{"id":"f1","preview":"second","time":80,"latestSeq":5,"latestArrival":3,"unread":0}])";
        // Without a read mark, arrival 2 would be unread if the row still had its text.
        QTest::newRow("a retracted last message: its preview, and it is not unread")
            << R"([{"uid":"f1","username":"u1"}])" << "[]" << "{}"
            << R"([{"from":"f1","to":"ME","id":"a","text":"","status":"retracted","seq":4,"arrival":2,"created":90}])"
            << "[]" << R"([{"id":"f1","preview":"消息已撤回","unread":0,"notify":null}])";
        // Each x is one UTF-16 unit, so left(80) is exactly the expected cut.
        const QString longText = QString(200, QChar('x'));
        // Blanks at both ends are dropped and each inner run of white space becomes one blank. The
        // escapes stand in a raw string, so it is the JSON parser that turns them into line breaks
        // and a tab.
        QTest::newRow("line breaks become blanks; a long text is cut to 80")
            << R"([{"uid":"f1","username":"u1"},{"uid":"f2","username":"u2"}])" << "[]"
            << R"({"p:f1":{"readArrival":9},"p:f2":{"readArrival":9}})"
            << QString(R"([{"from":"f1","to":"ME","id":"a","text":"  one\n\ntwo\t three ","status":"received","arrival":1,"created":90},
                           {"from":"f2","to":"ME","id":"b","text":"%1","status":"received","arrival":2,"created":80}])")
                   .arg(longText)
            << "[]"
            << QString(R"([{"id":"f1","preview":"one two three"},{"id":"f2","preview":"%1"}])").arg(longText.left(80));
        // The emoji takes two UTF-16 units, at positions 79 and 80. A cut at 80 units would keep
        // the first half alone, so the preview must end after the 79 letters.
        const QString cutPair = QString(79, QChar('y')) + QStringLiteral("😀z");
        QTest::newRow("a cut never splits a character pair")
            << R"([{"uid":"f1","username":"u1"}])" << "[]" << "{}"
            << QString(R"([{"from":"ME","to":"f1","id":"a","text":"%1","status":"accepted","created":90}])").arg(cutPair)
            << "[]" << QString(R"([{"id":"f1","preview":"%1"}])").arg(cutPair.left(79));
        // f1 has no arrivals and is judged by readThrough 10: seq 10 is read, 11 is unread, and 12
        // was recovered from the cloud, so it raises latestSeq but is not counted. f2 has
        // readArrival 5: arrivals 6 and 7 are unread, although seq 60 lies below readThrough 100.
        // f2 comes first because its newest row was created at 6, against 3.
        QTest::newRow("unread by seq without an arrival, by arrival whatever the seq")
            << R"([{"uid":"f1","username":"u1"},{"uid":"f2","username":"u2"}])" << "[]"
            << R"({"p:f1":{"readThrough":10,"readArrival":0},"p:f2":{"readThrough":100,"readArrival":5}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":10,"created":1},
                   {"from":"f1","to":"ME","id":"b","text":"x","status":"received","seq":11,"created":2},
                   {"from":"f1","to":"ME","id":"c","text":"x","status":"received","seq":12,"created":3,"cloudRecovered":true},
                   {"from":"f2","to":"ME","id":"d","text":"x","status":"received","seq":50,"arrival":5,"created":4},
                   {"from":"f2","to":"ME","id":"e","text":"x","status":"received","seq":60,"arrival":6,"created":5},
                   {"from":"f2","to":"ME","id":"f","text":"x","status":"received","seq":200,"arrival":7,"created":6}])"
            << "[]"
            << R"([{"id":"f2","unread":2,"notify":true,"notifySeq":200,"notifyArrival":7,"latestArrival":7},
                   {"id":"f1","unread":1,"notify":true,"notifySeq":11,"notifyArrival":0,"latestSeq":12}])";
        // Muted f1 keeps its count of 1 but asks for no notification. f2 is a private chat, so
        // mentionsOnly changes nothing there. In g1 all four rows count, but only d (names ME) and
        // e (names everyone) notify. The later of them is e, hence seq 3 and arrival 5, not the 4
        // and 6 of row f.
        QTest::newRow("muted counts without notifying; mentions only matter in groups")
            << R"([{"uid":"f1","username":"u1"},{"uid":"f2","username":"u2"}])"
            << R"([{"gid":"g1","name":"G","members":[]}])"
            << R"({"p:f1":{"muted":true},"p:f2":{"mentionsOnly":true},"g:g1":{"mentionsOnly":true}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":1,"arrival":1,"created":3},
                   {"from":"f2","to":"ME","id":"b","text":"x","status":"received","seq":1,"arrival":2,"created":2}])"
            << R"([{"from":"f1","gid":"g1","id":"c","text":"x","status":"received","seq":1,"arrival":3,"created":1,"mentions":["f2"]},
                   {"from":"f1","gid":"g1","id":"d","text":"x","status":"received","seq":2,"arrival":4,"created":1,"mentions":["ME"]},
                   {"from":"f1","gid":"g1","id":"e","text":"x","status":"received","seq":3,"arrival":5,"created":1,"mentions":["*"]},
                   {"from":"f1","gid":"g1","id":"f","text":"x","status":"received","seq":4,"arrival":6,"created":1}])"
            << R"([{"id":"f1","unread":1,"notify":null,"notifySeq":0,"notifyArrival":0,"muted":true},
                   {"id":"f2","unread":1,"notify":true,"notifyArrival":2},
                   {"id":"g1","unread":4,"notify":true,"notifySeq":3,"notifyArrival":5}])";
        // The mark is a lower bound, not an extra: f1 has three unread rows and stays at 3, while
        // f2 has none and shows 1. A mark without an unread message does not notify.
        QTest::newRow("marked unread: at least one")
            << R"([{"uid":"f1","username":"u1"},{"uid":"f2","username":"u2"}])" << "[]"
            << R"({"p:f1":{"manualUnread":true},"p:f2":{"manualUnread":true}})"
            << R"([{"from":"f1","to":"ME","id":"a","text":"x","status":"received","seq":1,"arrival":1,"created":3},
                   {"from":"f1","to":"ME","id":"b","text":"x","status":"received","seq":2,"arrival":2,"created":3},
                   {"from":"f1","to":"ME","id":"c","text":"x","status":"received","seq":3,"arrival":3,"created":3}])"
            << "[]" << R"([{"id":"f1","unread":3},{"id":"f2","unread":1,"notify":null}])";
        // "pin" has no message and so time 0, yet it leads. Zed and abe tie at 500, and "Z" has a
        // lower code unit than "a", so a comparison that ignores case would swap them.
        QTest::newRow("pinned first, then newer, then ids by code unit")
            << R"([{"uid":"abe","username":"a"},{"uid":"Zed","username":"z"},{"uid":"new","username":"n"},
                   {"uid":"pin","username":"p"}])"
            << "[]" << R"({"p:pin":{"pinned":true}})"
            << R"([{"from":"ME","to":"new","id":"a","text":"x","status":"accepted","seq":1,"created":1000},
                   {"from":"ME","to":"abe","id":"b","text":"x","status":"accepted","seq":2,"created":500},
                   {"from":"ME","to":"Zed","id":"c","text":"x","status":"accepted","seq":3,"created":500}])"
            << "[]"
            << R"([{"id":"pin","pinned":true},{"id":"new"},{"id":"Zed"},{"id":"abe"}])";
    }

    void listRules()
    {
        QFETCH(QString, friends);
        QFETCH(QString, groups);
        QFETCH(QString, options);
        QFETCH(QString, messages);
        QFETCH(QString, groupMessages);
        QFETCH(QString, expected);
        // The list is worked out from the store when it is asked for, so staging before the call
        // is all the setup a row needs.
        stage(friends, groups, options, messages, groupMessages);
        compareRows(solo->conversationList(), staged(expected, own).toArray());
    }

    // The same store gives no row before the contacts are loaded and one row after, so the flag
    // alone makes the difference.
    void listWaitsForContacts()
    {
        stage(R"([{"uid":"f1","username":"u1"}])", "[]", "{}", "[]", "[]");
        ChatClientProbe::setContactsLoaded(*solo, false);
        QVERIFY(solo->conversationList().isEmpty());
        ChatClientProbe::setContactsLoaded(*solo, true);
        QCOMPARE(solo->conversationList().size(), 1);
    }

    void orderIsTotal_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // False claims only that a does not come before b; the opposite direction is then left
        // unchecked.
        QTest::addColumn<bool>("aFirst");
        QTest::newRow("pinned without time before unpinned") << R"({"pinned":true,"time":0,"id":"z"})"
                                                             << R"({"pinned":false,"time":99,"id":"a"})" << true;
        // The ids point the other way, "z" against "a", so the row passes only if the time is
        // compared before the id.
        QTest::newRow("newer first") << R"({"time":5,"id":"z"})" << R"({"time":4,"id":"a"})" << true;
        // "B" is the lower code unit. A comparison by language or without case would put "a"
        // first.
        QTest::newRow("upper case before lower case") << R"({"time":5,"id":"B"})" << R"({"time":5,"id":"a"})"
                                                      << true;
        // A sort needs a strict order: an element must not come before its equal, or std::sort has
        // undefined behaviour.
        QTest::newRow("equal rows keep neither first") << R"({"time":5,"id":"a"})" << R"({"time":5,"id":"a"})"
                                                       << false;
    }

    void orderIsTotal()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, aFirst);
        const QJsonObject first = staged(a, own).toObject();
        const QJsonObject second = staged(b, own).toObject();
        QCOMPARE(conversationBefore(first, second), aFirst);
        // If both directions were true, the order would contradict itself and a sorted list would
        // depend on the input order.
        if (aFirst)
            QVERIFY(!conversationBefore(second, first));
    }

    void search_data()
    {
        QTest::addColumn<QString>("query");
        // A bound of 0 is open. The values are written as 0ll because the type streamed into a row
        // has to match the qint64 of the column.
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<bool>("favoritesOnly");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("found");

        // Private rows come in store order, then those of groups. The retracted r1 is missing here
        // and in each row below, although it is a favourite and lies within the bounds of 200 to
        // 300.
        QTest::newRow("everything but the retracted, private first") << "" << 0ll << 0ll << false << ""
                                                                    << QStringList{"t1", "i1", "g2", "v1", "gt"};
        QTest::newRow("query in another case") << "HELLO" << 0ll << 0ll << false << "" << QStringList{"t1", "gt"};
        // A gif counts as an image as well, but not the other way round: the "gif" row below
        // leaves out i1.
        QTest::newRow("image finds gif") << "" << 0ll << 0ll << false << "image" << QStringList{"i1", "g2"};
        QTest::newRow("gif finds only gif") << "" << 0ll << 0ll << false << "gif" << QStringList{"g2"};
        // t1 and gt are staged without a "type" and are found as text.
        QTest::newRow("no type is text") << "" << 0ll << 0ll << false << "text" << QStringList{"t1", "gt"};
        QTest::newRow("favourites of every kind") << "" << 0ll << 0ll << true << "" << QStringList{"i1", "gt"};
        QTest::newRow("favourites of one kind") << "" << 0ll << 0ll << true << "text" << QStringList{"gt"};
        QTest::newRow("bounds equal to created keep the row") << "" << 200ll << 300ll << false << ""
                                                             << QStringList{"i1", "g2"};
        // A lower bound of 301 just leaves out the row created at 300, while the open upper bound
        // keeps those at 400 and 500.
        QTest::newRow("only a lower bound") << "" << 301ll << 0ll << false << "" << QStringList{"v1", "gt"};
    }

    void search()
    {
        QFETCH(QString, query);
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(bool, favoritesOnly);
        QFETCH(QString, kind);
        QFETCH(QStringList, found);
        stage(R"([{"uid":"f1","username":"u1"}])", R"([{"gid":"g1","name":"G","members":[]}])", "{}",
              R"([{"from":"f1","to":"ME","id":"t1","text":"Hello there","status":"received","created":100},
                  {"from":"ME","to":"f1","id":"i1","text":"pic.png","type":"image","status":"accepted","created":200},
                  {"from":"f1","to":"ME","id":"g2","text":"fun.gif","type":"gif","status":"received","created":300},
                  {"from":"f1","to":"ME","id":"r1","text":"","status":"retracted","created":300},
                  {"from":"f1","to":"ME","id":"v1","text":"clip","type":"video","status":"received","created":400}])",
              R"([{"from":"f1","gid":"g1","id":"gt","text":"hello group","status":"received","created":500}])");
        QJsonObject data = ChatClientProbe::store(*solo);
        // The key is "p:" or "g:", the sender's uid and the message id. The own message i1
        // therefore stands under the own uid, not under f1, and the group message gt under its
        // writer f1, not under g1.
        data.insert("favorites", QJsonObject{{"p:" + own + ":i1", true}, {"g:f1:gt", true}, {"p:f1:r1", true}});
        ChatClientProbe::store(*solo) = data;

        const QJsonArray rows = solo->searchMessages(query, from, to, favoritesOnly, kind);
        QCOMPARE(idsOf(rows), found);
        // The scope names the conversation and not the sender: i1 was written by the own account,
        // yet its scope is f1.
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            const bool group = row.value("id").toString() == QLatin1String("gt");
            QCOMPARE(row.value("group").toBool(), group);
            QCOMPARE(row.value("scope").toString(), group ? QString("g1") : QString("f1"));
        }
    }

    void pages_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<qint64>("beforeSeq");
        QTest::addColumn<QStringList>("ids");
        // The limit has a floor of one: 0 returns the newest row, neither an empty page nor the
        // whole conversation.
        QTest::newRow("limit 0 gives one row") << 0 << 0ll << QStringList{"p"};
        QTest::newRow("newest rows in store order") << 3 << 0ll << QStringList{"m598", "m599", "p"};
        // The bound is exclusive, so m599 is left out, and p has no seq to compare.
        QTest::newRow("before a seq leaves out pending rows") << 2 << 599ll << QStringList{"m597", "m598"};
    }

    void pages()
    {
        QFETCH(int, limit);
        QFETCH(qint64, beforeSeq);
        QFETCH(QStringList, ids);
        QJsonArray rows;
        // The rows of f1 and f2 alternate, so a page that counted its limit before choosing the
        // conversation would come out too short.
        for (int i = 0; i < 600; ++i) {
            rows.append(QJsonObject{{"from", "f1"}, {"to", own}, {"id", QString("m%1").arg(i)}, {"text", "x"},
                                    {"status", "received"}, {"seq", i}});
            rows.append(QJsonObject{{"from", "f2"}, {"to", own}, {"id", QString("o%1").arg(i)}, {"text", "x"},
                                    {"status", "received"}, {"seq", 1000 + i}});
        }
        // A message still on its way has no "seq". It belongs to f1 and is the last row of the
        // store.
        rows.append(QJsonObject{{"from", own}, {"to", "f1"}, {"id", "p"}, {"text", "x"}, {"status", "pending"}});
        stage("[]", "[]", "{}", "[]", "[]");
        // The rows are built as objects, with own in place of "ME", and so skip the parsing in
        // stage(), which has just emptied the lists.
        ChatClientProbe::store(*solo).insert("messages", rows);
        QCOMPARE(idsOf(solo->conversationPage(false, "f1", limit, beforeSeq)), ids);
        // m0 has seq 0: it never reaches a page before a sequence number.
        QCOMPARE(solo->conversationPage(false, "f1", 1000, 0).size(), 500);
        // A page holds at most 500 rows whatever the limit. 599 rows of f1 qualify here, m1 to
        // m599, and 601 in the call above.
        QCOMPARE(solo->conversationPage(false, "f1", 1000, 700).size(), 500);
        // m0 and m1 both lie below 2, but m0 is left out for its seq of 0, so m1 is the one row.
        QCOMPARE(solo->conversationPage(false, "f1", 1000, 2).size(), 1);
    }

    // Bob's list as Alice and Carol write and the group talks.
    void listOfARealClient()
    {
        // Asks for the list anew at each use, so that the waiting macros see what Bob's client has
        // received in the meantime.
        const auto list = [&] { return bob->conversationList(); };
        QTRY_VERIFY_WITH_TIMEOUT(!rowFor(list(), true, gid).isEmpty(), 15000);
        // Nothing written yet: by id alone.
        QStringList quiet{aliceUid, carolUid, gid};
        // The uids and the gid are known only at run time. QString's operator< compares code
        // units, the same order the list keeps for ids.
        std::sort(quiet.begin(), quiet.end());
        QCOMPARE(idsOf(list()), quiet);
        QCOMPARE(rowFor(list(), false, aliceUid).value("name").toString(), QString("alice"));
        QCOMPARE(rowFor(list(), true, gid).value("name").toString(), QString("Hikers"));

        for (const QString text : {"one", "two", "three"})
            QVERIFY(alice->sendText(bobUid, text));
        // Waiting for the full count of 3 comes first: the preview is "three" only once the last
        // message has arrived.
        QTRY_COMPARE_WITH_TIMEOUT(rowFor(list(), false, aliceUid).value("unread").toInt(), 3, 15000);
        const QJsonObject fromAlice = rowFor(list(), false, aliceUid);
        QCOMPARE(fromAlice.value("preview").toString(), QString("three"));
        QCOMPARE(fromAlice.value("notify").toBool(), true);
        // Alice's row is the only one with a time so far, which lifts it above the others whatever
        // the ids are.
        QCOMPARE(list().first().toObject().value("id").toString(), aliceUid);

        // The mark works on Bob's own store at once, so the count is compared without waiting.
        bob->markRead(false, aliceUid);
        QCOMPARE(rowFor(list(), false, aliceUid).value("unread").toInt(), 0);
        QVERIFY(!rowFor(list(), false, aliceUid).contains("notify"));

        // Pinned goes first, whatever the time.
        QVERIFY(bob->setConversationOption(false, carolUid, "pinned", true));
        // Carol has written nothing and has time 0, so only the pin can put her ahead of Alice.
        QCOMPARE(list().first().toObject().value("id").toString(), carolUid);
        QCOMPARE(list().at(1).toObject().value("id").toString(), aliceUid);

        // Only mentions of Bob or of everyone ask for a notification in a mentions-only group.
        QVERIFY(bob->setConversationOption(true, gid, "mentionsOnly", true));
        QVERIFY(alice->sendGroupText(gid, "plain"));
        // The message counts as unread even though it mentions nobody; what the option holds back
        // is "notify" and "notifySeq".
        QTRY_COMPARE_WITH_TIMEOUT(rowFor(list(), true, gid).value("unread").toInt(), 1, 15000);
        QVERIFY(!rowFor(list(), true, gid).contains("notify"));
        QCOMPARE(rowFor(list(), true, gid).value("notifySeq").toInteger(), 0);
        // The last argument holds the mentioned uids; the two empty strings leave the optional
        // arguments before it unset.
        QVERIFY(alice->sendGroupText(gid, "for bob", QString(), QString(), {bobUid}));
        QTRY_COMPARE_WITH_TIMEOUT(rowFor(list(), true, gid).value("unread").toInt(), 2, 15000);
        QCOMPARE(rowFor(list(), true, gid).value("notify").toBool(), true);
        // The mention is the newest message at this point, so both marks must agree. The value is
        // kept to show below that a mention of everyone moves the mark on.
        const qint64 mentionSeq = rowFor(list(), true, gid).value("notifySeq").toInteger();
        QCOMPARE(mentionSeq, rowFor(list(), true, gid).value("latestSeq").toInteger());
        QVERIFY(alice->sendGroupText(gid, "for all", QString(), QString(), {"*"}));
        QTRY_COMPARE_WITH_TIMEOUT(rowFor(list(), true, gid).value("unread").toInt(), 3, 15000);
        QVERIFY(rowFor(list(), true, gid).value("notifySeq").toInteger() > mentionSeq);

        bob->markRead(true, gid);
        QCOMPARE(rowFor(list(), true, gid).value("unread").toInt(), 0);
        // All group messages are read here, so the 1 comes from the mark alone. The markRead that
        // follows has to clear that mark, even though no message is left to read.
        bob->markUnread(true, gid);
        QCOMPARE(rowFor(list(), true, gid).value("unread").toInt(), 1);
        bob->markRead(true, gid);
        QCOMPARE(rowFor(list(), true, gid).value("unread").toInt(), 0);
    }
};

// The test runs on a QCoreApplication, which gives the network calls an event loop without needing
// a display. The .moc is included below because the Q_OBJECT class is declared in this source
// file.
QTEST_GUILESS_MAIN(ConversationsListTest)
#include "tst_conversationslist.moc"
