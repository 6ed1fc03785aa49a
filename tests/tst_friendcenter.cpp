// The find-friend and friend requests dialogs, driven offscreen with real clients on
// the local chat server.

#include "core/chatclient.h"
#include "social/openfriendfinder.h"
#include "social/openfriendrequests.h"
#include "social/openprofile.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Dialogs are found by their window titles, so these texts have to match the ones the dialogs set,
// character for character.
const QString finderTitle = "添加好友";
const QString requestsTitle = "新朋友";
const QString profileTitle = "用户资料";
const QString sentText = "申请已发送，等待对方验证";

// Runs the find-friend dialog with step inside it; true when the step ran.
bool runFinder(ChatClient& client, const QString& query, const QString& source, std::function<void(QDialog*)> step)
{
    // The watcher is set up before the dialog opens, because openFriendFinder returns only after
    // the dialog has closed. Unless something else closes it, step has to do so itself, usually
    // with reject().
    bool ran = false;
    auto watcher = onDialog(finderTitle, [&](QDialog* dialog) {
        ran = true;
        step(dialog);
    });
    openFriendFinder(client, nullptr, query, source, QString(), QString());
    return ran;
}

// The public UID comes from the client's store and is what people see. userId() is the server's
// own uid, which requests and peer fields carry; the two are not interchangeable in the checks.
QString publicUidOf(ChatClient& client)
{
    return client.store().value("publicUid").toString();
}

// An activity row with just the fields that the ordering looks at, plus an id by which a result
// can be read off.
QJsonObject row(const QString& id, const QString& direction, const QString& status, qint64 updated)
{
    return QJsonObject{{"id", id}, {"direction", direction}, {"status", status}, {"updated", updated}};
}

// The user name a profile dialog shows, once it has one.
QString shownProfileName(QDialog* profile)
{
    auto* username = named<QTextEdit>(profile, "profileUsername");
    // The profile fills in its name after it opens, so the wait ends with the first text. After 30
    // seconds without one the result is empty, which the callers' comparisons then report.
    if (!QTest::qWaitFor([&] { return !username->toPlainText().isEmpty(); }, 30000))
        return QString();
    return username->toPlainText();
}

// Matches the whole text, with the ellipsis of "加入黑名单…", and gives null when no action bears it.
QAction* menuAction(QDialog* dialog, const QString& text)
{
    for (QAction* action : named<QToolButton>(dialog, "more")->menu()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

// One server and one account, "finder", serve the whole run, while many tests register peers of
// their own so that requests, friendships and blocks of one do not show up in another. Server logs
// are not cleared between tests; a test that counts notes the number before it acts and compares
// the difference. Dialogs block until closed, so their checks run in onDialog callbacks, with a
// flag read afterwards to show that the callback ran at all.
class FriendCenterTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settingsDirectory;
    // There is no cleanup slot: the order of the members makes the clients go before the server
    // they talk to, and the settings folder last.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> me;
    // Registered by the first lookup row that needs it and shared by the rows after it, because
    // the rows ask for one fixed name.
    std::unique_ptr<ChatClient> marlow;
    int accounts = 0;
    QStringList names;

    // Registers an account and remembers its name. Without a name the next number is used, peer1,
    // then peer2; a given name leaves the counter alone. A failed registration returns null and
    // records nothing, so callers check the result first.
    std::unique_ptr<ChatClient> newPeer(const QString& name = QString())
    {
        const QString username = name.isEmpty() ? QString("peer%1").arg(++accounts) : name;
        auto client = bed->registeredClient(username);
        if (client)
            names.append(client->userId() + "=" + username);
        return client;
    }

    QString nameOf(ChatClient& client) const
    {
        // The uid is the part before the first '=', and section('=', 1) gives the whole rest, so a
        // name may contain '=' itself. A client that newPeer did not register, such as me, yields
        // an empty string.
        for (const QString& entry : names) {
            if (entry.section('=', 0, 0) == client.userId())
                return entry.section('=', 1);
        }
        return QString();
    }

    // Waits until the client lists a friend request with this peer in this state.
    static bool waitForRow(ChatClient& client, const QString& peer, const QString& status)
    {
        // Rows are read anew on each turn, since the client refreshes them in the background. The
        // direction is not compared, so it serves the sender's and the receiver's side alike.
        return QTest::qWaitFor([&] {
            for (const QJsonValue& value : client.friendActivityRows()) {
                const QJsonObject entry = value.toObject();
                if (entry.value("peer").toObject().value("uid").toString() == peer
                    && entry.value("status").toString() == status)
                    return true;
            }
            return false;
        }, 30000);
    }

    static bool isFriend(ChatClient& client, const QString& peer)
    {
        const QJsonArray friends = client.friends();
        return std::any_of(friends.begin(), friends.end(),
                           [&](const QJsonValue& entry) { return entry.toObject().value("uid").toString() == peer; });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        // Comes before the first client is made, so that whatever reads settings from then on
        // finds the temporary folder.
        isolateSettings(settingsDirectory.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        me = bed->registeredClient("finder");
        QVERIFY(me);
    }

    void helpers()
    {
        // The nickname wins; an empty one counts as missing and the user name takes over. With
        // neither, the result is empty rather than a placeholder.
        QCOMPARE(friendDisplayName({{"nickname", "Ann"}, {"username", "ann"}}), QString("Ann"));
        QCOMPARE(friendDisplayName({{"nickname", ""}, {"username", "ann"}}), QString("ann"));
        QCOMPARE(friendDisplayName({}), QString());
        const QPixmap avatar = peerAvatar(*me, {{"uid", me->userId()}, {"username", "finder"}});
        QVERIFY(!avatar.isNull());
    }

    void headingFont()
    {
        QLabel label;
        QFont font = label.font();
        // A fixed base size, because the default font differs between platforms. The heading then
        // has to be 13.5 points and bold.
        font.setPointSizeF(10);
        label.setFont(font);
        applyHeadingFont(&label);
        QCOMPARE(label.font().pointSizeF(), 13.5);
        QCOMPARE(label.font().weight(), QFont::Bold);
    }

    // A narrow main window lends the dialog its size; a wider one leaves it alone.
    void dialogSize_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<QSize>("expected");
        // The limit lies at 600: one pixel less and the dialog takes the window's 599 by 380,
        // while at 600 it keeps its own 450 by 430.
        QTest::newRow("599 pixels") << 599 << QSize(599, 380);
        QTest::newRow("600 pixels") << 600 << QSize(450, 430);
    }

    void dialogSize()
    {
        QFETCH(int, windowWidth);
        QFETCH(QSize, expected);
        QWidget window;
        window.resize(windowWidth, 380);
        // The function is given a child widget, not the window. The child has a size of its own,
        // so the expected 599 by 380 shows that the enclosing window is measured.
        auto* inner = new QWidget(&window);
        QDialog dialog(inner);
        dialog.resize(450, 430);
        sizeFriendDialog(&dialog, inner);
        QCOMPARE(dialog.size(), expected);
    }

    void lookupFindsThePeer_data()
    {
        // "uid" at the end and "public" stand in these rows for values known only after
        // registration; lookupFindsThePeer puts them in.
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("shown");
        QTest::newRow("at sign and the exact name") << "@Marlow" << true;
        QTest::newRow("the name in another case") << "mARLOW" << true;
        QTest::newRow("username prefix in another case") << "username:MARLOW" << true;
        QTest::newRow("uid") << "uid" << true;
        QTest::newRow("uid prefix and uid") << "uid:uid" << true;
        QTest::newRow("public uid") << "public" << true;
        QTest::newRow("uid prefix and public uid") << "uid:public" << true;
        // After an at sign the name has to match in case as well; without it, or after
        // "username:", case does not matter.
        QTest::newRow("at sign and the name in another case") << "@MARLOW" << false;
    }

    void lookupFindsThePeer()
    {
        QFETCH(QString, form);
        QFETCH(bool, shown);
        if (!marlow)
            marlow = newPeer("Marlow");
        QVERIFY(marlow);
        ChatClient* peer = marlow.get();
        // The anchored pattern replaces "uid" just at the end, so the prefix survives: "uid:uid"
        // becomes "uid:" plus the uid, and "username:MARLOW" is left as it is.
        const QString query = QString(form)
                                  .replace("public", publicUidOf(*peer))
                                  .replace(QRegularExpression("uid$"), peer->userId());
        QSignalSpy found(me.get(), &ChatClient::friendFound);
        QVERIFY(runFinder(*me, QString(), "search", [&](QDialog* dialog) {
            auto* search = named<QLineEdit>(dialog, "friendSearch");
            auto* find = named<QPushButton>(dialog, "findAccount");
            QVERIFY(!find->isEnabled());
            QTest::keyClicks(search, query);
            QVERIFY(find->isEnabled());
            QTest::mouseClick(find, Qt::LeftButton);
            // Read directly after the click, so the text has to be set before the reply arrives.
            QCOMPARE(named<QLabel>(dialog, "feedback")->text(), QString("正在查找…"));
            // The client reports a result in the "@MARLOW" row too. That the card stays hidden
            // there is therefore the dialog's own decision about the answer.
            QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, 30000);
            QCOMPARE(named<QFrame>(dialog, "identityCard")->isVisible(), shown);
            if (shown) {
                QCOMPARE(named<QLabel>(dialog, "displayName")->text(), QString("Marlow"));
                QCOMPARE(named<QLabel>(dialog, "identity")->text(), "@Marlow · UID " + publicUidOf(*peer));
                QCOMPARE(named<QLabel>(dialog, "feedback")->text(), QString("对方将看到你的验证消息。"));
                QVERIFY(named<QPushButton>(dialog, "submitFriend")->isEnabled());
                QVERIFY(named<QLineEdit>(dialog, "friendNote")->isVisible());
                QVERIFY(named<QPushButton>(dialog, "viewProfile")->isVisible());
                if (form == "public")
                    QVERIFY(saveScreenshot(dialog, "find-friend.png"));
            } else {
                // The answer that does not match is passed over, so the waiting text stays and
                // there is nothing to submit.
                QCOMPARE(named<QLabel>(dialog, "feedback")->text(), QString("正在查找…"));
                QVERIFY(!named<QPushButton>(dialog, "submitFriend")->isVisible());
            }
            // Any edit forgets the card.
            QTest::keyClick(search, Qt::Key_Backspace);
            QVERIFY(!named<QFrame>(dialog, "identityCard")->isVisible());
            QCOMPARE(named<QLabel>(dialog, "feedback")->text(), QString());
            dialog->reject();
        }));
    }

    // A card may carry an empty public UID: it names the account by its uid, as every text does.
    void cardWithEmptyPublicUid()
    {
        auto peer = newPeer();
        QVERIFY(peer);
        LocalChatServer& server = bed->server();
        // The wrapper keeps its own copy of the real handler and alters just one field of its
        // reply, so the rest of the lookup stays as usual.
        const LocalChatServer::Handler real = server.handler("friend_find");
        server.setHandler("friend_find", [real](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = real(request, uid);
            reply.insert("publicUid", QString());
            return reply;
        });
        // A failed check returns early from the test; the guard puts the real handler back on that
        // path too.
        const auto restore = qScopeGuard([&] { server.setHandler("friend_find", real); });
        QSignalSpy found(me.get(), &ChatClient::friendFound);
        QVERIFY(runFinder(*me, peer->userId(), "search", [&](QDialog* dialog) {
            QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, 30000);
            // First makes sure that the empty value really reached the client as an empty string;
            // with the field simply missing the test would show something else.
            QCOMPARE(found.first().first().toJsonObject().value("publicUid"), QJsonValue(QString()));
            QVERIFY(named<QFrame>(dialog, "identityCard")->isVisible());
            QCOMPARE(named<QLabel>(dialog, "identity")->text(), "@" + nameOf(*peer) + " · UID " + peer->userId());
            dialog->reject();
        }));
    }

    void ownAccountOffersNoRequest()
    {
        QVERIFY(runFinder(*me, "finder", "search", [&](QDialog* dialog) {
            QTRY_VERIFY_WITH_TIMEOUT(named<QFrame>(dialog, "identityCard")->isVisible(), 30000);
            QCOMPARE(named<QLabel>(dialog, "feedback")->text(), QString("这是你自己的账号"));
            QVERIFY(!named<QPushButton>(dialog, "submitFriend")->isVisible());
            QVERIFY(!named<QPushButton>(dialog, "submitFriend")->isEnabled());
            dialog->reject();
        }));
    }

    // A link handed in starts the lookup at once; the request goes through the link with the
    // caller's source, but a query typed anew is a plain search.
    void friendLinkSource_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("retyped");
        // The source the server should receive, which differs from the one handed in once the
        // query is typed anew.
        QTest::addColumn<QString>("sent");
        QTest::newRow("shared link") << "share" << false << "share";
        QTest::newRow("nearby link") << "nearby" << false << "nearby";
        QTest::newRow("new query after a nearby link") << "nearby" << true << "search";
    }

    void friendLinkSource()
    {
        QFETCH(QString, source);
        QFETCH(bool, retyped);
        QFETCH(QString, sent);
        // A new peer for each row, so no request of an earlier row stands between the two
        // accounts.
        auto peer = newPeer();
        QVERIFY(peer);
        QSignalSpy shared(peer.get(), &ChatClient::shareReady);
        peer->rotateShare();
        QTRY_COMPARE_WITH_TIMEOUT(shared.count(), 1, 30000);
        const QString link = shared.at(0).at(0).toString();
        // The last path segment: for a link ending in "/abc" the ticket is "abc". It is what the
        // request should carry as its context.
        const QString ticket = link.section('/', -1);
        LocalChatServer& server = bed->server();
        const qsizetype requestsBefore = server.receivedFor("request").size();
        qsizetype resolvesBefore = 0;
        QVERIFY(runFinder(*me, link, source, [&](QDialog* dialog) {
            auto* search = named<QLineEdit>(dialog, "friendSearch");
            QCOMPARE(search->text(), link);
            QTRY_VERIFY_WITH_TIMEOUT(named<QFrame>(dialog, "identityCard")->isVisible(), 30000);
            // The link has been resolved before this lookup, which asks for the account by uid and
            // not by the link.
            QCOMPARE(server.receivedFor("friend_find").last().request.value("identity").toString(),
                     "uid:" + peer->userId());
            if (retyped) {
                // Clearing the field hides the first card, so the wait below can end with the new
                // one alone.
                search->clear();
                QTest::keyClicks(search, "@" + nameOf(*peer));
                QTest::keyClick(search, Qt::Key_Return);
                QTRY_VERIFY_WITH_TIMEOUT(named<QFrame>(dialog, "identityCard")->isVisible(), 30000);
            }
            // Counted after the lookup, which resolves the link itself, so that the difference at
            // the end belongs to the submission.
            resolvesBefore = server.receivedFor("share_resolve").size();
            named<QLineEdit>(dialog, "friendNote")->insert("你好");
            QTest::mouseClick(named<QPushButton>(dialog, "submitFriend"), Qt::LeftButton);
            // While the request is under way the query cannot change and a second click does
            // nothing; both controls are read right after the click, before any reply.
            QVERIFY(search->isReadOnly());
            QVERIFY(!named<QPushButton>(dialog, "submitFriend")->isEnabled());
            QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(dialog, "feedback")->text(), sentText, 30000);
            QVERIFY(!search->isReadOnly());
            QVERIFY(!named<QPushButton>(dialog, "submitFriend")->isVisible());
            dialog->reject();
        }));
        const auto requests = server.receivedFor("request");
        QCOMPARE(requests.size(), requestsBefore + 1);
        const QJsonObject request = requests.last().request;
        QCOMPARE(request.value("peer").toString(), peer->userId());
        QCOMPARE(request.value("source").toString(), sent);
        if (retyped) {
            // A typed query has no link behind it, so the context may be missing or empty but must
            // not keep the old ticket.
            QVERIFY(!request.contains("context") || request.value("context").toString().isEmpty());
            QCOMPARE(server.receivedFor("share_resolve").size(), resolvesBefore);
        } else {
            // The link is the target (resolved again) and the context.
            QCOMPARE(request.value("context").toString(), ticket);
            QCOMPARE(server.receivedFor("share_resolve").size(), resolvesBefore + 1);
        }
    }

    // Another account may take a user name that equals someone's uid. Whatever names the
    // account by its uid shows that account's card and profile and sends the request to it.
    void namesakeOfTheUid_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("uid with prefix typed") << "uid";
        QTest::newRow("public uid typed") << "public";
        QTest::newRow("request from the profile") << "profile";
    }

    void namesakeOfTheUid()
    {
        QFETCH(QString, route);
        auto target = newPeer();
        QVERIFY(target);
        // The second account's user name is the first one's uid. A lookup that takes the text for
        // a name would land on the wrong account.
        auto namesake = newPeer(target->userId());
        QVERIFY(namesake);
        const QString targetName = "@" + nameOf(*target);
        LocalChatServer& server = bed->server();
        const qsizetype requestsBefore = server.receivedFor("request").size();

        // One flag for the three routes, since in the profile route the finder is opened by the
        // profile and not by runFinder.
        bool finderRan = false;
        // The same checks run however the finder was reached: identity, profile, then the request
        // and its result.
        const auto inFinder = [&](QDialog* dialog) {
            finderRan = true;
            auto* submit = named<QPushButton>(dialog, "submitFriend");
            QTRY_VERIFY_WITH_TIMEOUT(submit->isEnabled(), 30000);
            QCOMPARE(named<QLabel>(dialog, "identity")->text(), targetName + " · UID " + publicUidOf(*target));
            // The card's profile is that account's.
            QString profileName;
            // This nested watcher has to be ready before the click, which returns only after the
            // profile has closed. profileName can therefore be compared on the line after it.
            auto profile = onDialog(profileTitle, [&](QDialog* shown) {
                profileName = shownProfileName(shown);
                shown->reject();
            });
            QTest::mouseClick(named<QPushButton>(dialog, "viewProfile"), Qt::LeftButton);
            QCOMPARE(profileName, targetName);
            QSignalSpy results(me.get(), &ChatClient::friendRequestResult);
            QTest::mouseClick(submit, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!results.isEmpty(), 30000);
            // Position 1 of the signal holds the uid of the peer that the result is for.
            QCOMPARE(results.first().at(1).toString(), target->userId());
            QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(dialog, "feedback")->text(), sentText, 30000);
            dialog->reject();
        };
        // Both watchers are set before the profile opens, because pressing the profile's submit
        // button leads on to the finder before openProfile returns.
        if (route == "profile") {
            auto finder = onDialog(finderTitle, inFinder);
            auto profile = onDialog(profileTitle, [&](QDialog* dialog) {
                QCOMPARE(shownProfileName(dialog), targetName);
                QTest::mouseClick(named<QPushButton>(dialog, "profileSubmit"), Qt::LeftButton);
            });
            openProfile(*me, nullptr, "uid:" + target->userId(), QString(), true);
        } else {
            // The uid without its prefix is not used as a query here: it is also the namesake's
            // user name, so it would be ambiguous.
            const QString query = route == "uid" ? "uid:" + target->userId() : publicUidOf(*target);
            runFinder(*me, query, "search", inFinder);
        }
        QVERIFY(finderRan);
        const auto requests = server.receivedFor("request");
        QCOMPARE(requests.size(), requestsBefore + 1);
        QCOMPARE(requests.last().request.value("peer").toString(), target->userId());
        QCOMPARE(server.receivedFor("lookup").last().request.value("identity").toString(), "uid:" + target->userId());
        // The final proof is on the target's side: the request arrived there and not at the
        // namesake.
        QVERIFY(waitForRow(*target, me->userId(), "pending"));
    }

    // The client reports the results of every window's requests: another peer's result
    // leaves the request under way alone.
    void resultOfAnotherPeerIgnored()
    {
        auto shown = newPeer();
        auto other = newPeer();
        QVERIFY(shown && other);
        LocalChatServer& server = bed->server();
        // Lifts the fault before letting the held request go, also when a check fails, so later
        // tests find the server answering as usual.
        const auto release = qScopeGuard([&] {
            server.clearFault("request");
            server.releaseHeld("request");
        });
        QVERIFY(runFinder(*me, "uid:" + shown->userId(), "search", [&](QDialog* dialog) {
            auto* submit = named<QPushButton>(dialog, "submitFriend");
            auto* feedback = named<QLabel>(dialog, "feedback");
            auto* search = named<QLineEdit>(dialog, "friendSearch");
            QTRY_VERIFY_WITH_TIMEOUT(submit->isEnabled(), 30000);
            // The dialog's request is parked at the server, which keeps the dialog waiting for as
            // long as the test needs.
            LocalChatServer::Fault hold;
            hold.hold = true;
            server.injectFault("request", hold);
            QTest::mouseClick(submit, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(server.heldCount("request"), 1, 30000);

            QSignalSpy results(me.get(), &ChatClient::friendRequestResult);
            // Sent past the dialog through the same client. It has to complete while the first
            // request is still parked, so the result the dialog hears belongs to someone else.
            me->submitFriendRequest("uid:" + other->userId(), QString(), "search", QString());
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(results.begin(), results.end(),
                                                 [&](const QList<QVariant>& result) {
                                                     return result.at(1).toString() == other->userId();
                                                 }),
                                     30000);
            QCOMPARE(feedback->text(), QString("正在发送申请…"));
            QVERIFY(search->isReadOnly());
            QVERIFY(!named<QPushButton>(dialog, "findAccount")->isEnabled());
            QVERIFY(submit->isVisible());

            server.releaseHeld("request");
            QTRY_COMPARE_WITH_TIMEOUT(feedback->text(), sentText, 30000);
            QVERIFY(!search->isReadOnly());
            QVERIFY(!submit->isVisible());
            dialog->reject();
        }));
    }

    // Failures of other operations arrive while the dialog waits: they are shown, yet the
    // reply that still comes completes the wait.
    void unrelatedFailureWhileWaiting_data()
    {
        QTest::addColumn<QString>("held");
        QTest::newRow("lookup") << "friend_find";
        QTest::newRow("request") << "request";
    }

    void unrelatedFailureWhileWaiting()
    {
        QFETCH(QString, held);
        auto peer = newPeer();
        QVERIFY(peer);
        LocalChatServer& server = bed->server();
        const auto release = qScopeGuard([&] { server.releaseReplies(held); });
        QVERIFY(runFinder(*me, QString(), "search", [&](QDialog* dialog) {
            auto* feedback = named<QLabel>(dialog, "feedback");
            auto* submit = named<QPushButton>(dialog, "submitFriend");
            QTest::keyClicks(named<QLineEdit>(dialog, "friendSearch"), peer->userId());
            // The hold starts just before the operation under test. For "request" the lookup must
            // still get through, so there the replies are held after the submit button has become
            // usable.
            if (held == "friend_find")
                server.holdReplies(held);
            QTest::mouseClick(named<QPushButton>(dialog, "findAccount"), Qt::LeftButton);
            if (held == "request") {
                QTRY_VERIFY_WITH_TIMEOUT(submit->isEnabled(), 30000);
                server.holdReplies(held);
                QTest::mouseClick(submit, Qt::LeftButton);
            }
            QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(held), 1, 30000);
            // An operation of the same client that fails for its own reasons; its message appears
            // in the feedback line while the held reply is still due.
            me->blockUser("no-such-account");
            QTRY_COMPARE_WITH_TIMEOUT(feedback->text(), QString("未找到该账号"), 30000);
            // The failure must not be taken for the end of the wait, so the submit button stays
            // off.
            QVERIFY(!submit->isEnabled());
            server.releaseReplies(held);
            if (held == "friend_find") {
                QTRY_VERIFY_WITH_TIMEOUT(named<QFrame>(dialog, "identityCard")->isVisible(), 30000);
                QCOMPARE(feedback->text(), QString("对方将看到你的验证消息。"));
                QVERIFY(submit->isEnabled());
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(feedback->text(), sentText, 30000);
                QVERIFY(!submit->isVisible());
            }
            dialog->reject();
        }));
    }

    void signOutClosesTheFinder()
    {
        auto leaving = newPeer();
        QVERIFY(leaving);
        // The step does not close the dialog itself. That runFinder returns at all shows that
        // signing out did.
        QVERIFY(runFinder(*leaving, QString(), "search", [&](QDialog*) { leaving->logout(); }));
        QVERIFY(leaving->userId().isEmpty());
    }

    void requestOrder_data()
    {
        QTest::addColumn<QJsonArray>("rows");
        QTest::addColumn<QStringList>("order");
        // The sent request is the newest at 300 but comes last, as it waits for somebody else.
        // Among the received ones 200 goes before 100.
        QTest::newRow("waiting first, then newer")
            << QJsonArray{row("a", "in", "pending", 100), row("s", "out", "pending", 300), row("b", "in", "pending", 200)}
            << QStringList{"b", "a", "s"};
        // "z" and "w" tie at 10 and "x" and "y" at 50, so each pair stays as given; a sent request
        // gains nothing from being pending.
        QTest::newRow("equal keys keep their order")
            << QJsonArray{row("x", "out", "pending", 50), row("y", "out", "accepted", 50), row("z", "in", "pending", 10),
                          row("w", "in", "pending", 10)}
            << QStringList{"z", "w", "x", "y"};
        // Just the word pending counts as waiting: time 900 does not lift "o" above "p" at 1.
        QTest::newRow("unknown status is not waiting")
            << QJsonArray{row("o", "in", "queued", 900), row("p", "in", "pending", 1)} << QStringList{"p", "o"};
        // "n" has no time and no status; as 0 it sorts after "t" at 1.
        QTest::newRow("absent time counts as zero")
            << QJsonArray{QJsonObject{{"id", "n"}, {"direction", "out"}}, row("t", "out", "pending", 1)}
            << QStringList{"t", "n"};
    }

    void requestOrder()
    {
        QFETCH(QJsonArray, rows);
        QFETCH(QStringList, order);
        QList<QJsonObject> sorted;
        for (const QJsonValue& value : rows)
            sorted.append(value.toObject());
        // requestBefore does not decide between rows with equal keys, so a stable sort is needed
        // for the table's results.
        std::stable_sort(sorted.begin(), sorted.end(), requestBefore);
        QStringList ids;
        for (const QJsonObject& entry : sorted)
            ids.append(entry.value("id").toString());
        QCOMPARE(ids, order);
    }

    void requestStatus_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("waiting");
        QTest::newRow("received pending") << "in" << "pending" << "待处理" << true;
        // An unknown status of a received request reads like a pending one, yet does not rank as
        // waiting.
        QTest::newRow("received, other word") << "in" << "queued" << "待处理" << false;
        // Waiting means that this account has to decide; a sent request waits for the other side
        // and ranks below.
        QTest::newRow("sent pending") << "out" << "pending" << "等待验证" << false;
        QTest::newRow("accepted") << "in" << "accepted" << "已同意" << false;
        QTest::newRow("ignored") << "out" << "ignored" << "已忽略" << false;
    }

    void requestStatus()
    {
        QFETCH(QString, direction);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(bool, waiting);
        const QJsonObject entry{{"direction", direction}, {"status", status}};
        QCOMPARE(requestStatusText(entry), text);
        QCOMPARE(requestRank(entry), waiting);
    }

    // A request with a note reaches the peer, who accepts it with a remark and chats.
    void requestAcceptedThenChat()
    {
        auto peer = newPeer();
        auto older = newPeer();
        QVERIFY(peer && older);
        // An older request waits already; the peer also sent one out.
        older->submitFriendRequest("uid:" + peer->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, older->userId(), "pending"));
        auto third = newPeer();
        QVERIFY(third);
        peer->submitFriendRequest("uid:" + third->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, third->userId(), "pending"));
        // Ours is the newest activity.
        bed->server().advanceClock(10);

        QVERIFY(runFinder(*me, peer->userId(), "search", [&](QDialog* dialog) {
            QTRY_VERIFY_WITH_TIMEOUT(named<QPushButton>(dialog, "submitFriend")->isEnabled(), 30000);
            named<QLineEdit>(dialog, "friendNote")->insert("我们在读书会见过");
            QTest::mouseClick(named<QPushButton>(dialog, "submitFriend"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(dialog, "feedback")->text(), sentText, 30000);
            dialog->reject();
        }));
        QVERIFY(waitForRow(*peer, me->userId(), "pending"));

        QString chosen;
        bool ran = false;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            auto* list = named<QListWidget>(dialog, "requestList");
            QCOMPARE(list->count(), 3);
            // The newest waiting request first, then the older one, then the sent one.
            QCOMPARE(list->item(0)->data(Qt::UserRole + 1).toJsonObject().value("peer").toObject().value("uid").toString(),
                     me->userId());
            QVERIFY(list->item(0)->text().contains("我们在读书会见过"));
            QVERIFY(list->item(0)->text().contains("待处理"));
            QVERIFY(list->item(0)->text().contains("收到 · 账号查找"));
            QCOMPARE(list->item(1)->data(Qt::UserRole + 1).toJsonObject().value("peer").toObject().value("uid").toString(),
                     older->userId());
            QVERIFY(list->item(2)->text().contains("发出"));
            // The first row is selected without a click, so the labels and buttons below refer to
            // it.
            QCOMPARE(list->currentRow(), 0);
            // The public UID people see elsewhere, not the server's internal one.
            QCOMPARE(named<QLabel>(dialog, "selectedIdentity")->text(), "@finder · UID " + publicUidOf(*me));
            QVERIFY(menuAction(dialog, "查看验证消息")->isEnabled());
            QVERIFY(!named<QPushButton>(dialog, "chat")->isVisible());
            QVERIFY(saveScreenshot(dialog, "friend-requests.png"));

            named<QLineEdit>(dialog, "remark")->insert("书友");
            QTest::mouseClick(named<QPushButton>(dialog, "acceptRequest"), Qt::LeftButton);
            QVERIFY(!named<QPushButton>(dialog, "acceptRequest")->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(named<QPushButton>(dialog, "chat")->isVisible(), 30000);
            QVERIFY(!named<QPushButton>(dialog, "acceptRequest")->isVisible());
            QTest::mouseClick(named<QPushButton>(dialog, "chat"), Qt::LeftButton);
        });
        // The chat button closes the dialog, and the uid of the chosen peer is the return value. A
        // dialog closed by reject returns an empty string, as later tests check.
        chosen = openFriendRequests(*peer, nullptr);
        QVERIFY(ran);
        QCOMPARE(chosen, me->userId());
        QVERIFY(QTest::qWaitFor([&] { return isFriend(*me, peer->userId()) && isFriend(*peer, me->userId()); }, 30000));
        const auto accepts = bed->server().receivedFor("accept");
        QCOMPARE(accepts.last().request.value("remark").toString(), QString("书友"));
    }

    // Tabs filter and keep the selection; the remark survives refreshes of the same request.
    void tabsAndRemark()
    {
        auto peer = newPeer();
        auto first = newPeer();
        auto second = newPeer();
        auto target = newPeer();
        QVERIFY(peer && first && second && target);
        first->submitFriendRequest("uid:" + peer->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, first->userId(), "pending"));
        second->submitFriendRequest("uid:" + peer->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, second->userId(), "pending"));
        peer->submitFriendRequest("uid:" + target->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, target->userId(), "pending"));

        bool ran = false;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            auto* list = named<QListWidget>(dialog, "requestList");
            auto* tabs = named<QTabBar>(dialog, "filter");
            auto* remark = named<QLineEdit>(dialog, "remark");
            QCOMPARE(tabs->count(), 3);
            QCOMPARE(tabs->tabText(1), QString("收到的"));
            QCOMPARE(list->count(), 3);
            // Row 1 is one of the two received requests, as the sent one sorts last; so it is
            // still listed under the second tab.
            list->setCurrentRow(1);
            const QString selected = list->currentItem()->data(Qt::UserRole).toString();
            remark->insert("同事");
            // The same rows again: the list keeps its items and the typed remark.
            QListWidgetItem* before = list->item(0);
            // Emitted by hand with unchanged data. The same item pointer afterwards shows that the
            // list was not rebuilt, which could lose the selection and the remark.
            emit peer->changed();
            QCOMPARE(list->item(0), before);
            QCOMPARE(remark->text(), QString("同事"));

            tabs->setCurrentIndex(1);
            QCOMPARE(list->count(), 2);
            QCOMPARE(list->currentItem()->data(Qt::UserRole).toString(), selected);
            QCOMPARE(remark->text(), QString("同事"));
            // Another request clears the remark.
            list->setCurrentRow(list->currentRow() == 0 ? 1 : 0);
            QCOMPARE(remark->text(), QString());
            tabs->setCurrentIndex(2);
            QCOMPARE(list->count(), 1);
            // The earlier selection is not in this tab, so the first row takes over.
            QCOMPARE(list->currentRow(), 0);
            QVERIFY(list->item(0)->text().contains("等待验证"));
            // A sent request leaves nothing to decide here, so neither the remark nor the accept
            // button is offered.
            QVERIFY(!remark->isVisible());
            QVERIFY(!named<QPushButton>(dialog, "acceptRequest")->isVisible());
            dialog->reject();
        });
        QVERIFY(openFriendRequests(*peer, nullptr).isEmpty());
        QVERIFY(ran);
    }

    // A decision the server refuses gives both buttons back and says why.
    void refusedDecision_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accept") << true;
        QTest::newRow("ignore") << false;
    }

    void refusedDecision()
    {
        QFETCH(bool, accept);
        auto peer = newPeer();
        auto asker = newPeer();
        QVERIFY(peer && asker);
        asker->submitFriendRequest("uid:" + peer->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, asker->userId(), "pending"));
        LocalChatServer& server = bed->server();
        const QString op = accept ? "accept" : "reject";
        const auto clear = qScopeGuard([&] { server.clearFault(op); });
        LocalChatServer::Fault refusal;
        refusal.error = "no_request";
        refusal.uid = peer->userId();
        server.injectFault(op, refusal);
        const qsizetype decisionsBefore = server.receivedFor(op).size();

        bool ran = false;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            auto* acceptButton = named<QPushButton>(dialog, "acceptRequest");
            auto* ignore = named<QPushButton>(dialog, "ignore");
            auto* feedback = named<QLabel>(dialog, "feedback");
            QVERIFY(acceptButton->isEnabled() && ignore->isEnabled());
            QVERIFY(!feedback->isVisible());
            const QString reason = "好友申请已变更，请刷新后重试。";
            QSignalSpy failures(peer.get(), &ChatClient::failed);
            // The buttons are read directly after the click: both go off whichever was pressed, so
            // the two decisions cannot cross.
            QTest::mouseClick(accept ? acceptButton : ignore, Qt::LeftButton);
            QVERIFY(!acceptButton->isEnabled());
            QVERIFY(!ignore->isEnabled());
            // Searches the recorded failures for the expected text, so an unrelated failure that
            // comes first does not end the wait.
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(failures.begin(), failures.end(),
                                                 [&](const QList<QVariant>& failure) {
                                                     return failure.first().toString() == reason;
                                                 }),
                                     30000);
            QVERIFY(acceptButton->isEnabled());
            QVERIFY(ignore->isEnabled());
            QVERIFY(feedback->isVisible());
            QCOMPARE(feedback->text(), reason);
            QCOMPARE(server.receivedFor(op).size(), decisionsBefore + 1);
            dialog->reject();
        });
        QVERIFY(openFriendRequests(*peer, nullptr).isEmpty());
        QVERIFY(ran);
        QVERIFY(!isFriend(*peer, asker->userId()));
    }

    // The profile of a request's sender is that account's, also when another account
    // bears its uid as user name.
    void requestPeerProfile()
    {
        auto peer = newPeer();
        auto asker = newPeer();
        QVERIFY(peer && asker);
        // The account stays on the server although its client is destroyed right here; a user name
        // equal to the uid is what the test needs.
        QVERIFY(newPeer(asker->userId()));
        asker->submitFriendRequest("uid:" + peer->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, asker->userId(), "pending"));

        QString profileName;
        bool ran = false;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            auto profile = onDialog(profileTitle, [&](QDialog* shown) {
                profileName = shownProfileName(shown);
                shown->reject();
            });
            QTest::mouseClick(named<QPushButton>(dialog, "profile"), Qt::LeftButton);
            dialog->reject();
        });
        QVERIFY(openFriendRequests(*peer, nullptr).isEmpty());
        QVERIFY(ran);
        QCOMPARE(profileName, "@" + nameOf(*asker));
    }

    // Blocking from the dialog names the account by uid, after a question; the own account
    // is never offered.
    void blockFromRequests()
    {
        auto peer = newPeer();
        auto asker = newPeer();
        QVERIFY(peer && asker);
        asker->submitFriendRequest("uid:" + peer->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, asker->userId(), "pending"));
        LocalChatServer& server = bed->server();
        // Doubles as an index: with three lookups logged so far, the next one is at position 3.
        const qsizetype lookups = server.receivedFor("lookup").size();

        bool ran = false;
        QString question;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            // Answers the question that opens from trigger(); the text is kept so that it can be
            // checked after the dialog is gone.
            auto answer = onDialog("加入黑名单", [&](QDialog* box) {
                question = qobject_cast<QMessageBox*>(box)->text();
                QVERIFY(question.contains("@" + nameOf(*asker)));
                qobject_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click();
            });
            menuAction(dialog, "加入黑名单…")->trigger();
            QTRY_VERIFY_WITH_TIMEOUT(server.receivedFor("lookup").size() > lookups, 30000);
            // The first lookup after the confirmation asks for the uid with its prefix, so a
            // namesake cannot be blocked by mistake.
            QCOMPARE(server.receivedFor("lookup").at(lookups).request.value("identity").toString(), "uid:" + asker->userId());
            dialog->reject();
        });
        QVERIFY(openFriendRequests(*peer, nullptr).isEmpty());
        QVERIFY(ran);
        // The account as the window header names it.
        QVERIFY2(question.contains("（UID " + publicUidOf(*asker) + "）"), qPrintable(question));
        // The blocking may still be under way when the dialog has closed, so the result is awaited
        // in the block list.
        QVERIFY(QTest::qWaitFor([&] {
            const QJsonArray blocked = peer->blocked();
            return std::any_of(blocked.begin(), blocked.end(), [&](const QJsonValue& entry) {
                return entry.toObject().value("uid").toString() == asker->userId();
            });
        }, 30000));
    }

    // A request row may come without the peer's public UID: the row names the peer as the
    // rest of the client does, by the public UID the friend requests list holds.
    void requestRowWithoutPublicUid()
    {
        LocalChatServer& server = bed->server();
        const LocalChatServer::Handler real = server.handler("friend_activity");
        // Takes the public UID out of each row's peer. JSON objects and arrays are values here, so
        // each changed level is written back: peer into row, row into rows, rows into reply.
        server.setHandler("friend_activity", [real](const QJsonObject& request, const QString& uid) {
            QJsonObject reply = real(request, uid);
            QJsonArray rows = reply.value("rows").toArray();
            for (qsizetype i = 0; i < rows.size(); ++i) {
                QJsonObject row = rows.at(i).toObject();
                QJsonObject peer = row.value("peer").toObject();
                peer.remove("publicUid");
                row.insert("peer", peer);
                rows.replace(i, row);
            }
            reply.insert("rows", rows);
            return reply;
        });
        const auto restore = qScopeGuard([&] { server.setHandler("friend_activity", real); });
        auto peer = newPeer();
        auto asker = newPeer();
        QVERIFY(peer && asker);
        asker->submitFriendRequest("uid:" + peer->userId(), QString(), "search", QString());
        QVERIFY(waitForRow(*peer, asker->userId(), "pending"));
        // The label is to be filled from the friend requests list, so that list has to hold the
        // public UID before the dialog opens.
        QVERIFY(QTest::qWaitFor([&] {
            const QJsonArray requests = peer->friendRequests();
            return std::any_of(requests.begin(), requests.end(), [&](const QJsonValue& entry) {
                return entry.toObject().value("uid").toString() == asker->userId()
                    && entry.toObject().value("publicUid").toString() == publicUidOf(*asker);
            });
        }, 30000));
        // Makes sure that the rows really lack the field; otherwise the label could get it from
        // there and the test would prove nothing.
        const QJsonArray rows = peer->friendActivityRows();
        QVERIFY(std::all_of(rows.begin(), rows.end(), [](const QJsonValue& row) {
            return !row.toObject().value("peer").toObject().contains("publicUid");
        }));

        bool ran = false;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            QCOMPARE(named<QListWidget>(dialog, "requestList")->currentRow(), 0);
            QCOMPARE(named<QLabel>(dialog, "selectedIdentity")->text(),
                     "@" + nameOf(*asker) + " · UID " + publicUidOf(*asker));
            dialog->reject();
        });
        QVERIFY(openFriendRequests(*peer, nullptr).isEmpty());
        QVERIFY(ran);
    }

    void ownAccountCannotBeBlocked()
    {
        auto lonely = newPeer();
        QVERIFY(lonely);
        // A request row that names the own account, as a confused server might list it.
        bed->server().makeFriendRequest(lonely->userId(), lonely->userId());
        QVERIFY(waitForRow(*lonely, lonely->userId(), "pending"));
        const qsizetype lookups = bed->server().receivedFor("lookup").size();
        // Collects the titles of the questions that open while it lives; none is expected, and an
        // entry would tell which one appeared.
        ModalAnswers answers;
        bool ran = false;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            // The action is triggered whether or not it is enabled. Neither a question nor a
            // lookup may follow.
            menuAction(dialog, "加入黑名单…")->trigger();
            dialog->reject();
        });
        openFriendRequests(*lonely, nullptr);
        QVERIFY(ran);
        QCOMPARE(answers.titles, QStringList());
        QCOMPARE(bed->server().receivedFor("lookup").size(), lookups);
    }

    void emptyRequestList()
    {
        auto quiet = newPeer();
        QVERIFY(quiet);
        bool ran = false;
        auto watcher = onDialog(requestsTitle, [&](QDialog* dialog) {
            ran = true;
            QVERIFY(named<QLabel>(dialog, "empty")->isVisible());
            QVERIFY(!named<QListWidget>(dialog, "requestList")->isVisible());
            QVERIFY(!named<QLabel>(dialog, "selectedIdentity")->isVisible());
            // With no row selected there is nobody to act on, so each button is hidden and not
            // just disabled.
            for (const char* action : {"acceptRequest", "ignore", "chat", "profile"})
                QVERIFY2(!named<QPushButton>(dialog, action)->isVisible(), action);
            QVERIFY(!named<QToolButton>(dialog, "more")->isVisible());
            quiet->logout();
        });
        QVERIFY(openFriendRequests(*quiet, nullptr).isEmpty());
        QVERIFY(ran);
    }
};

QTEST_MAIN(FriendCenterTest)
#include "tst_friendcenter.moc"
