/*
 * Exercises group invitation links in two layers. The grammar and text tests call the reader and
 * the writer directly, with fixed ids and port 8443. The others run signed-in clients against a
 * test server and follow a link from its creation through inspection and application to the
 * owner's decision, comparing what the clients show with the requests the server received. Those
 * tests share one server and three accounts, set up once before the first test, so each builds its
 * own group and compares request counts relative to what came before.
 */
#include "conversations/grouplinks.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// A group id has 33 characters here, the letter g and 32 hex digits, and a secret has 32. The
// length cases below cut or extend these two values.
const QString gid33 = "g0123456789abcdef0123456789abcdef";
const QString secret32 = "fedcba9876543210fedcba9876543210";
// Says that the link is invalid or belongs to another server; one message covers both reasons.
const QString refusedLink = "群邀请链接无效或属于另一台服务器。";

// Joins the parts without encoding or checking them, so that the tests can also write malformed
// links.
QString linkTo(const QString& authority, const QString& path)
{
    return "velmor://" + authority + path;
}

} // namespace

class GroupLinksTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients because members are destroyed in reverse order: the server then
    // outlives them even if cleanup did not run.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;  // manages the groups
    std::unique_ptr<ChatClient> bob;    // a plain member
    std::unique_ptr<ChatClient> carol;  // a stranger who applies
    QString aliceUid;
    QString bobUid;
    QString carolUid;

    // Builds the expected link from the secret the server holds, independently of what a client
    // reported. An unknown group gives an empty text.
    QString serverLink(const QString& gid)
    {
        const auto* group = bed->server().group(gid);
        return group ? groupLinkText("127.0.0.1", bed->server().port(), gid, group->linkSecret) : QString();
    }

    QString rotate(const QString& gid, qint64 seconds)
    {
        QSignalSpy ready(alice.get(), &ChatClient::groupLinkReady);
        alice->rotateGroupLink(gid, seconds);
        // If the signal came before wait() started, wait() runs into its timeout and returns
        // false, so the spy is checked as well. The marker text keeps a missing signal apart from
        // an empty link, which is the regular answer to a revocation.
        if (!ready.wait(15000) && ready.isEmpty())
            return "(no link)";
        return ready.first().first().toString();
    }

private slots:
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        // Alice and Bob start as friends, while Carol is registered on her own, so she can play
        // the stranger.
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        carol = bed->registeredClient("carol");
        QVERIFY(carol);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
        carolUid = ChatClientProbe::uid(*carol);
    }

    // The clients go first, while the server they are connected to still exists.
    void cleanupTestCase()
    {
        alice.reset();
        bob.reset();
        carol.reset();
    }

    void grammar_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("host");  // as configured
        QTest::addColumn<QString>("gid");   // empty: refused
        QTest::addColumn<QString>("secret");
        const QString host = "chat.example.org";
        const QString at = host + ":8443";
        const QString path = "/group/" + gid33 + "/" + secret32;
        // An accepted row expects gid33 and secret32 back. The configured host defaults to the one
        // used in the links, so a row names it only when it differs.
        const auto accepted = [&](const char* name, const QString& link, const QString& configured = QString()) {
            QTest::newRow(name) << link << (configured.isEmpty() ? host : configured) << gid33 << secret32;
        };
        const auto refused = [&](const char* name, const QString& link, const QString& configured = QString()) {
            QTest::newRow(name) << link << (configured.isEmpty() ? host : configured) << QString() << QString();
        };

        accepted("well formed", linkTo(at, path));
        accepted("host in other letter case", linkTo("Chat.EXAMPLE.org:8443", path));
        accepted("configured host in other letter case", linkTo(at, path), "CHAT.Example.org");
        // %67 is the letter g, so the id is compared and counted after decoding.
        accepted("letters written encoded", linkTo(at, "/group/%67" + gid33.mid(1) + "/" + secret32));
        // The link needs brackets around an IPv6 address, but the configured host is written
        // without them.
        accepted("IPv6 host", linkTo("[::1]:8443", path), "::1");
        // Lengths count characters, not bytes: 33 of these take 99 bytes in UTF-8 and still pass
        // as an id. The reader does not insist on hex digits.
        QTest::newRow("characters counted, not checked")
            << linkTo(at, "/group/" + QString(33, QChar(0x7fa4)) + "/" + QString(32, QChar(0x94a5))) << host
            << QString(33, QChar(0x7fa4)) << QString(32, QChar(0x94a5));

        // No default port is assumed: a link must name the port, and it must equal the configured
        // 8443.
        refused("port left out", linkTo(host, path));
        refused("empty port", linkTo(host + ":", path));
        refused("another port", linkTo(host + ":8444", path));
        refused("another host", linkTo("other.example.org:8443", path));
        refused("IPv6 host, another address", linkTo("[::2]:8443", path), "::1");
        refused("IPv6 host without port", linkTo("[::1]", path), "::1");
        refused("another scheme", "https://" + at + path);
        refused("trailing slash", linkTo(at, path + "/"));
        refused("piece after the secret", linkTo(at, path + "/more"));
        // Unlike the host, the path is compared with regard to letter case.
        refused("group in capitals", linkTo(at, "/GROUP/" + gid33 + "/" + secret32));
        refused("double slash", linkTo(at, "//group/" + gid33 + "/" + secret32));
        refused("gid of 32", linkTo(at, "/group/" + gid33.left(32) + "/" + secret32));
        refused("gid of 34", linkTo(at, "/group/" + gid33 + "x/" + secret32));
        refused("secret of 31", linkTo(at, "/group/" + gid33 + "/" + secret32.left(31)));
        refused("secret of 33", linkTo(at, "/group/" + gid33 + "/" + secret32 + "x"));
        // 15 characters, the decoded slash and 16 more make 32, so the length alone would let this
        // secret through.
        refused("encoded slash inside the secret",
                linkTo(at, "/group/" + gid33 + "/" + secret32.left(15) + "%2F" + secret32.mid(16)));
        refused("query", linkTo(at, path + "?a=1"));
        // A bare question mark, hash sign or at sign is refused too, even though the part it
        // introduces is empty.
        refused("empty query", linkTo(at, path + "?"));
        refused("fragment", linkTo(at, path + "#top"));
        refused("empty fragment", linkTo(at, path + "#"));
        refused("user information", linkTo("someone@" + at, path));
        refused("empty user information", linkTo("@" + at, path));
        // With the space the secret has the right length of 32. Only a raw space is refused;
        // written as %20 it is accepted, as the round trip in linkText shows.
        refused("space in the text", linkTo(at, "/group/" + gid33 + "/" + secret32.left(31) + " "));
        refused("empty text", QString());
    }

    void grammar()
    {
        QFETCH(QString, link);
        QFETCH(QString, host);
        QFETCH(QString, gid);
        QFETCH(QString, secret);
        QString readGid = "untouched";
        QString readSecret = "untouched";
        const bool accepted = readGroupLink(link, host, 8443, readGid, readSecret);
        // An empty gid column marks a refused row. The two outputs are compared only after
        // acceptance, so callers should not rely on their content after a refusal.
        QCOMPARE(accepted, !gid.isEmpty());
        if (accepted) {
            QCOMPARE(readGid, gid);
            QCOMPARE(readSecret, secret);
        }
    }

    void linkText_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("text");
        QTest::newRow("name") << "chat.example.org" << secret32
                              << "velmor://chat.example.org:8443/group/" + gid33 + "/" + secret32;
        QTest::newRow("IPv6 in brackets") << "::1" << secret32 << "velmor://[::1]:8443/group/" + gid33 + "/" + secret32;
        // The five characters "a b%c" replace the first five of the secret, which keeps its length
        // at 32. The space becomes %20 and the percent sign %25; a percent sign left as it is
        // would be taken for the start of an escape when read back.
        const QString odd = "a b%c" + secret32.mid(5);
        QTest::newRow("characters outside the alphabet encoded")
            << "chat.example.org" << odd
            << "velmor://chat.example.org:8443/group/" + gid33 + "/a%20b%25c" + secret32.mid(5);
    }

    void linkText()
    {
        QFETCH(QString, host);
        QFETCH(QString, secret);
        QFETCH(QString, text);
        const QString link = groupLinkText(host, 8443, gid33, secret);
        QCOMPARE(link, text);
        QString gid;
        QString readSecret;
        // Reading the text back with the same host and port must give the original values, so
        // writer and reader have to change together.
        QVERIFY(readGroupLink(link, host, 8443, gid, readSecret));
        QCOMPARE(gid, gid33);
        QCOMPARE(readSecret, secret);
    }

    void rotateInspectApplyAndApprove()
    {
        const QString gid = buildGroup(*alice, "Readers", {bob.get()});
        QVERIFY(!gid.isEmpty());
        alice->editGroup(gid, {{"joinQuestion", "最喜欢的书？"}});
        // The edit arrives asynchronously. Waiting for the question in Alice's own list makes sure
        // that the server has it before Carol inspects the link.
        QVERIFY(groupsUntil(*alice, [&] {
            return groupIn(alice->groups(), gid).value("policy").toObject().value("joinQuestion") == "最喜欢的书？";
        }));

        const QString link = rotate(gid, 86400);
        QVERIFY(!link.isEmpty());
        QCOMPARE(link, serverLink(gid));
        QVERIFY(link.startsWith(QString("velmor://127.0.0.1:%1/group/%2/").arg(bed->server().port()).arg(gid)));
        // The lifetime goes to the server in seconds, here one day.
        QCOMPARE(bed->server().receivedFor("group_link").last().request.value("seconds"), QJsonValue(86400));

        QSignalSpy info(carol.get(), &ChatClient::groupLinkInfo);
        carol->inspectGroupLink(link);
        QTRY_COMPARE(info.size(), 1);
        // Carol is not a member yet, but the link alone shows her the name and the question she
        // has to answer.
        const QJsonObject shown = info.first().first().toJsonObject();
        QCOMPARE(shown.value("gid").toString(), gid);
        QCOMPARE(shown.value("name").toString(), QString("Readers"));
        QCOMPARE(shown.value("joinQuestion").toString(), QString("最喜欢的书？"));

        QSignalSpy sent(carol.get(), &ChatClient::groupApplicationSent);
        carol->applyToGroup(link, "沙丘");
        QTRY_COMPARE(sent.size(), 1);
        const QJsonObject applied = bed->server().receivedFor("group_apply").last().request;
        QCOMPARE(applied.value("gid").toString(), gid);
        QCOMPARE(applied.value("answer").toString(), QString("沙丘"));
        // The request carries the id and the secret as separate fields, and the secret must be the
        // last piece of the link.
        QVERIFY(link.endsWith("/" + applied.value("secret").toString()));

        // The owner sees the application; a plain member does not.
        QVERIFY(groupsUntil(*alice, [&] { return listsUid(groupIn(alice->groups(), gid).value("applications").toArray(), carolUid); }));
        const QJsonObject application = groupIn(alice->groups(), gid).value("applications").toArray().first().toObject();
        QCOMPARE(application.value("answer").toString(), QString("沙丘"));
        QCOMPARE(application.value("username").toString(), QString("carol"));
        // Bob needs a fresh poll first; otherwise an empty list could merely be an old one.
        QVERIFY(pollGroupsOnce(*bob));
        QVERIFY(groupIn(bob->groups(), gid).value("applications").toArray().isEmpty());

        alice->decideGroupApplication(gid, carolUid, true);
        QVERIFY(groupsUntil(*carol, [&] { return !memberIn(groupIn(carol->groups(), gid), carolUid).isEmpty(); }));
        // Alice never befriended Carol: her key is pinned from the group list.
        QVERIFY(groupsUntil(*alice, [&] { return !memberIn(groupIn(alice->groups(), gid), carolUid).isEmpty(); }));
        // The pinned key is compared with the one the server holds for Carol's account.
        QCOMPARE(ChatClientProbe::store(*alice).value("pins").toObject().value(carolUid).toString(),
                 bed->server().account(carolUid)->identityKey);
        QVERIFY(groupIn(alice->groups(), gid).value("applications").toArray().isEmpty());

        // Revoking gives no link, and the old one stops working.
        QCOMPARE(rotate(gid, 0), QString());
        QCOMPARE(bed->server().receivedFor("group_link").last().request.value("seconds"), QJsonValue(0));
        QSignalSpy failed(bob.get(), &ChatClient::failed);
        QSignalSpy bobInfo(bob.get(), &ChatClient::groupLinkInfo);
        bob->inspectGroupLink(link);
        // The link still has the right form and server, so it passes the local check and the
        // refusal comes from the server.
        QTRY_VERIFY(reported(failed, "服务器返回 not_found"));
        QCOMPARE(bobInfo.size(), 0);
    }

    void declinedApplicantStaysOutside()
    {
        const QString gid = createGroupAndWait(*alice, "Closed door");
        QVERIFY(!gid.isEmpty());
        const QString link = rotate(gid, 60);
        QVERIFY(!link.isEmpty());
        QSignalSpy sent(carol.get(), &ChatClient::groupApplicationSent);
        carol->applyToGroup(link, QString());
        QTRY_COMPARE(sent.size(), 1);
        const QJsonObject applied = bed->server().receivedFor("group_apply").last().request;
        // A missing field would also read as an empty text, so the type check is what proves that
        // an empty answer is really sent.
        QVERIFY(applied.value("answer").isString());
        QCOMPARE(applied.value("answer").toString(), QString());

        QVERIFY(groupsUntil(*alice, [&] { return listsUid(groupIn(alice->groups(), gid).value("applications").toArray(), carolUid); }));
        alice->decideGroupApplication(gid, carolUid, false);
        // Once the application is gone from Alice's list, the list reflects her decision, and the
        // member count of one means that she is still alone.
        QVERIFY(groupsUntil(*alice, [&] { return groupIn(alice->groups(), gid).value("applications").toArray().isEmpty(); }));
        QCOMPARE(groupIn(alice->groups(), gid).value("members").toArray().size(), 1);
        QVERIFY(pollGroupsOnce(*carol));
        QVERIFY(groupIn(carol->groups(), gid).isEmpty());
    }

    void foreignLinksSendNothing_data()
    {
        QTest::addColumn<QString>("authority");
        QTest::addColumn<bool>("apply");
        // The address is right but the port is not the server's, so comparing hosts alone would
        // not be enough.
        QTest::newRow("other port, inspect") << QString("127.0.0.1:1") << false;
        QTest::newRow("other port, apply") << QString("127.0.0.1:1") << true;
        // The real port is filled in at run time, because the data function does not fix it. The
        // name usually leads to the same machine, yet it is refused: the host is compared as text,
        // not by the address behind it.
        QTest::newRow("other host name") << QString("localhost:%1") << true;
        QTest::newRow("no port") << QString("127.0.0.1") << false;
    }

    void foreignLinksSendNothing()
    {
        QFETCH(QString, authority);
        QFETCH(bool, apply);
        if (authority.contains("%1"))
            authority = authority.arg(bed->server().port());
        const QString link = linkTo(authority, "/group/" + gid33 + "/" + secret32);
        // Earlier tests have already sent such requests, so the counts are taken beforehand and
        // compared for no increase.
        const qsizetype inspections = bed->server().receivedFor("group_inspect").size();
        const qsizetype applications = bed->server().receivedFor("group_apply").size();
        QSignalSpy failed(carol.get(), &ChatClient::failed);
        if (apply)
            carol->applyToGroup(link, "hello");
        else
            carol->inspectGroupLink(link);
        // Nothing waits here: the refusal has to be reported before the call returns.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), refusedLink);
        QCOMPARE(bed->server().receivedFor("group_inspect").size(), inspections);
        QCOMPARE(bed->server().receivedFor("group_apply").size(), applications);
    }

    void signedOutDoesNothing()
    {
        ChatClient signedOut;
        QSignalSpy failed(&signedOut, &ChatClient::failed);
        QSignalSpy ready(&signedOut, &ChatClient::groupLinkReady);
        signedOut.rotateGroupLink(gid33, 60);
        // A signed-out client stays silent even for text that is no link, so the sign-in state
        // takes precedence over the error for a bad link.
        signedOut.inspectGroupLink("not a link");
        signedOut.applyToGroup("not a link", "x");
        QCOMPARE(failed.size(), 0);
        QCOMPARE(ready.size(), 0);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(GroupLinksTest)
#include "tst_groupslinks.moc"
