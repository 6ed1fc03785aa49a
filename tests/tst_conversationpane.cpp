// The main window's conversation list, composer and transcript with its real
// ChatClient and a peer's ChatClient as friends on the local chat server.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/unreadrowdelegate.h"
#include "support/clienttestbed.h"
#include "support/mainwindowtesting.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTranslator>

#include <memory>

namespace {

// The private rows of a client that carry this text, from any sender.
QJsonArray rowsWithText(ChatClient& client, const QString& text)
{
    QJsonArray found;
    for (const QJsonValue& value : client.messages())
        if (value.toObject().value("text").toString() == text)
            found.append(value);
    return found;
}

} // namespace

class ConversationPaneTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    std::unique_ptr<ClientTestbed> testbed;
    std::unique_ptr<MainWindow> window;
    ChatClient* own = nullptr;
    std::unique_ptr<ChatClient> peer;
    std::unique_ptr<ChatClient> third;
    QString ownName;
    int accounts = 0;

    template <class T>
    T* find(const char* name) { return named<T>(window.get(), name); }

    bool registerThroughPage(const QString& username)
    {
        return ::registerThroughPage(window.get(), username, ClientTestbed::password);
    }

    void clickRow(const QString& id)
    {
        auto* list = find<QListWidget>("friendList");
        QListWidgetItem* item = itemFor(list, id);
        QVERIFY(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
        QCOMPARE(window->currentConversation(), id);
    }

    bool activate()
    {
        window->showNormal();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get())
            && QTest::qWaitFor([&] { return window->conversationVisible() || window->currentConversation().isEmpty(); });
    }

    QString transcriptText() { return find<QTextBrowser>("conversationBar")->toPlainText(); }

private slots:
    void initTestCase()
    {
        own = startMainWindow(settingsDirectory, testbed, window);
        QVERIFY(own);
        ownName = "owner";
        QVERIFY(registerThroughPage(ownName));
        peer = testbed->registeredClient("peerone", "peer");
        QVERIFY(peer);
        third = testbed->registeredClient("thirdone", "third");
        QVERIFY(third);
        QVERIFY(testbed->makeFriends(*own, *peer));
        QVERIFY(testbed->makeFriends(*own, *third));
        QTRY_COMPARE(find<QListWidget>("friendList")->count(), 2);
        QVERIFY(activate());
    }

    void arrivalShowsUnreadAndOpeningReadsIt()
    {
        auto* list = find<QListWidget>("friendList");
        QVERIFY(peer->sendText(own->userId(), "hello there"));
        QTRY_VERIFY_WITH_TIMEOUT(itemFor(list, peer->userId())
                                     && itemFor(list, peer->userId())->text().contains(" · 1 未读"),
                                 15000);
        QListWidgetItem* item = itemFor(list, peer->userId());
        QCOMPARE(item->data(UnreadRole).toInt(), 1);
        QVERIFY(item->text().startsWith("peerone · 1 未读\n"));
        QVERIFY(item->text().endsWith(" hello there"));
        QCOMPARE(find<QLabel>("navigationUnread")->text(), QString("1"));
        QCOMPARE(find<QLabel>("sessionsUnread")->text(), QString("1"));
        QVERIFY(!find<QLabel>("groupsUnread")->isVisibleTo(window.get()));

        QSignalSpy unread(window.get(), &MainWindow::unreadCountChanged);
        clickRow(peer->userId());
        QVERIFY(transcriptText().contains("hello there"));
        QCOMPARE(find<QLabel>("friendInformation")->text(), QString("peerone"));
        QCOMPARE(find<QStackedWidget>("messagePages")->currentWidget()->objectName(), QString("conversationPage"));
        QTRY_COMPARE(itemFor(list, peer->userId())->data(UnreadRole).toInt(), 0);
        QVERIFY(!itemFor(list, peer->userId())->text().contains("未读"));
        QVERIFY(own->conversationOptions(false, peer->userId()).value("readArrival").toInteger() > 0);
        QVERIFY(find<QLabel>("navigationUnread")->isHidden());
        QCOMPARE(unread.count(), 1);
        QCOMPARE(unread.first().first().toInt(), 0);
    }

    void sendingPassesTheTextUntrimmed_data()
    {
        QTest::addColumn<bool>("byButton");
        QTest::newRow("ctrl+return") << false;
        QTest::newRow("button") << true;
    }
    void sendingPassesTheTextUntrimmed()
    {
        QFETCH(bool, byButton);
        clickRow(peer->userId());
        const QString text = byButton ? QString("  by the button \n") : QString("  with blanks around  ");
        auto* editor = find<QTextEdit>("messageEditor");
        editor->setFocus();
        QTest::keyClicks(editor, text.chopped(byButton ? 1 : 0));
        if (byButton)
            QTest::keyClick(editor, Qt::Key_Return);
        QCOMPARE(editor->toPlainText(), text);
        QVERIFY(find<QPushButton>("sendButton")->isEnabled());
        QCOMPARE(find<QPushButton>("sendButton")->toolTip(), QString("按 Ctrl+Enter 发送"));
        if (byButton)
            QTest::mouseClick(find<QPushButton>("sendButton"), Qt::LeftButton);
        else
            QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        // Queued and shown before the server has answered.
        QVERIFY(transcriptText().contains("等待发送"));
        QCOMPARE(editor->toPlainText(), QString());
        QCOMPARE(own->conversationOptions(false, peer->userId()).value("draft").toString(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!transcriptText().contains("等待发送"), 15000);
        QVERIFY(transcriptText().contains("服务器已接收"));
        QVERIFY(ClientTestbed::pollOnce(*peer));
        QTRY_COMPARE_WITH_TIMEOUT(rowsWithText(*peer, text).size(), 1, 15000);
    }

    void blankDraftKeepsTheButtonOff()
    {
        clickRow(peer->userId());
        auto* editor = find<QTextEdit>("messageEditor");
        QTest::keyClicks(editor, "   ");
        QVERIFY(!find<QPushButton>("sendButton")->isEnabled());
        QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(editor->toPlainText(), QString("   "));
        QTRY_COMPARE(own->conversationOptions(false, peer->userId()).value("draft").toString(), QString("   "));
        editor->clear();
        QTRY_COMPARE(own->conversationOptions(false, peer->userId()).value("draft").toString(), QString());
    }

    void draftSwapsWithoutTypingForTheOther()
    {
        for (ChatClient* friendClient : {peer.get(), third.get()})
            QVERIFY(own->setConversationOption(false, friendClient->userId(), "typing", true));
        clickRow(peer->userId());
        const auto reportsFor = [&](const QString& scope) {
            int count = 0;
            for (const auto& received : testbed->server().receivedFor("typing"))
                count += received.request.value("scope").toString() == scope ? 1 : 0;
            return count;
        };
        const int thirdBefore = reportsFor(third->userId());
        QTest::keyClicks(find<QTextEdit>("messageEditor"), "word");
        clickRow(third->userId());  // well within the draft timer's 220 ms
        QCOMPARE(own->conversationOptions(false, peer->userId()).value("draft").toString(), QString("word"));
        QCOMPARE(find<QTextEdit>("messageEditor")->toPlainText(), QString());
        QVERIFY(itemFor(find<QListWidget>("friendList"), peer->userId())->text().contains("草稿 · word"));
        clickRow(peer->userId());
        QCOMPARE(find<QTextEdit>("messageEditor")->toPlainText(), QString("word"));
        QCOMPARE(reportsFor(third->userId()), thirdBefore);
        // Sending the word reports typing as over.
        const int peerBefore = reportsFor(peer->userId());
        QTest::keyClick(find<QTextEdit>("messageEditor"), Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(reportsFor(peer->userId()) > peerBefore, 10000);
        const auto reports = testbed->server().receivedFor("typing");
        QCOMPARE(reports.last().request.value("active").toBool(true), false);
        QTRY_VERIFY_WITH_TIMEOUT(!transcriptText().contains("等待发送"), 15000);
    }

    void searchKeepsFilterAndSelection()
    {
        clickRow(peer->userId());
        auto* list = find<QListWidget>("friendList");
        auto* search = find<QLineEdit>("searchBar");
        QTest::keyClicks(search, third->userId().toUpper());
        QVERIFY(itemFor(list, peer->userId())->isHidden());
        QVERIFY(!itemFor(list, third->userId())->isHidden());
        window->refresh();
        QVERIFY(itemFor(list, peer->userId())->isHidden());
        QCOMPARE(window->currentConversation(), peer->userId());
        search->setText("   ");
        QVERIFY(!itemFor(list, peer->userId())->isHidden());
        search->clear();
    }

    void manualUnreadIsNotMarkedRead()
    {
        clickRow(third->userId());
        QVERIFY(own->setConversationOption(false, third->userId(), "manualUnread", true));
        QVERIFY(third->sendText(own->userId(), "still unread"));
        QTRY_VERIFY_WITH_TIMEOUT(transcriptText().contains("still unread"), 15000);
        QVERIFY(own->conversationOptions(false, third->userId()).value("manualUnread").toBool());
        QVERIFY(itemFor(find<QListWidget>("friendList"), third->userId())->data(UnreadRole).toInt() > 0);
        own->markRead(false, third->userId());
        QTRY_COMPARE(itemFor(find<QListWidget>("friendList"), third->userId())->data(UnreadRole).toInt(), 0);
    }

    void minimizedArrivalRequestsOneNotification()
    {
        QSignalSpy requests(window.get(), &MainWindow::messageNotificationRequested);
        QSignalSpy attention(window.get(), &MainWindow::attentionRequested);
        clickRow(peer->userId());
        window->showMinimized();
        QTRY_VERIFY(!window->conversationVisible());
        QVERIFY(peer->sendText(own->userId(), "while away"));
        QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, 15000);
        const QList<QVariant> request = requests.first();
        QCOMPARE(request.at(0).toString(), own->accountKey());
        QCOMPARE(request.at(1).toBool(), false);
        QCOMPARE(request.at(2).toString(), peer->userId());
        QCOMPARE(request.at(3).toInt(), 1);
        QCOMPARE(attention.count(), 1);
        window->refresh();
        QCOMPARE(requests.count(), 1);
        QVERIFY(activate());
        QTRY_COMPARE(itemFor(find<QListWidget>("friendList"), peer->userId())->data(UnreadRole).toInt(), 0);
    }

    void languageSwitchRetranslatesTheRows()
    {
        clickRow(peer->userId());
        QTest::keyClicks(find<QTextEdit>("messageEditor"), "later");
        clickRow(third->userId());
        auto* list = find<QListWidget>("friendList");
        QVERIFY(itemFor(list, peer->userId())->text().contains("草稿 · later"));
        QTranslator english;
        QVERIFY(english.load(":/i18n/velmor_en.qm"));
        QCoreApplication::installTranslator(&english);
        QTRY_VERIFY(!itemFor(list, peer->userId())->text().contains("草稿"));
        QCoreApplication::removeTranslator(&english);
        QTRY_VERIFY(itemFor(list, peer->userId())->text().contains("草稿 · later"));
    }

    // A remark change and an unblock reload the contacts; the open conversation
    // and its unsent text stay, and the counts do not drop to nothing meanwhile.
    void contactReloadsKeepTheOpenConversation()
    {
        auto* list = find<QListWidget>("friendList");
        auto* editor = find<QTextEdit>("messageEditor");
        clickRow(peer->userId());
        // An unread message elsewhere, so that a total dropping to 0 would show.
        QVERIFY(third->sendText(own->userId(), "waiting for you"));
        QTRY_VERIFY_WITH_TIMEOUT(itemFor(list, third->userId())->data(UnreadRole).toInt() > 0, 15000);
        editor->clear();
        QTest::keyClicks(editor, "half a thought");
        std::unique_ptr<ChatClient> stranger = testbed->newClient("stranger");
        QVERIFY(testbed->registerAccount(*stranger, "strangerone"));

        QSignalSpy unread(window.get(), &MainWindow::unreadCountChanged);
        QStringList lost;
        QObject watcher;  // ends the watch with this function, however it ends
        connect(own, &ChatClient::changed, &watcher, [&] {
            if (window->currentConversation() != peer->userId())
                lost << "selection: " + window->currentConversation();
            if (editor->toPlainText() != QLatin1String("half a thought"))
                lost << "composer: " + editor->toPlainText();
        });
        own->setRemark(peer->userId(), "Peer, remarked");
        QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("friendInformation")->text(), QString("Peer, remarked"), 15000);
        QVERIFY(itemFor(list, peer->userId())->text().startsWith("Peer, remarked"));
        own->blockUser(stranger->userId());
        QTRY_VERIFY_WITH_TIMEOUT(own->blocked().size() == 1 && own->contactsReady(), 15000);
        own->unblockUser(stranger->userId());
        QTRY_VERIFY_WITH_TIMEOUT(own->blocked().isEmpty() && own->contactsReady(), 15000);
        disconnect(own, &ChatClient::changed, &watcher, nullptr);

        QVERIFY2(lost.isEmpty(), qPrintable(lost.join('\n')));
        QCOMPARE(window->currentConversation(), peer->userId());
        QCOMPARE(list->currentItem(), itemFor(list, peer->userId()));
        QCOMPARE(editor->toPlainText(), QString("half a thought"));
        for (const QList<QVariant>& emitted : unread)
            QVERIFY(emitted.first().toInt() != 0);
        editor->clear();
        clickRow(third->userId());
        QTRY_COMPARE(itemFor(list, third->userId())->data(UnreadRole).toInt(), 0);
    }

    // Names are chosen by people, up to 64 characters: they never widen the window.
    void longRemarkLeavesTheMinimumWidth()
    {
        clickRow(peer->userId());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const int before = window->minimumSizeHint().width();
        const QString remark = QString(64, QChar(0x540d));  // 64 wide characters
        own->setRemark(peer->userId(), remark);
        auto* header = find<QLabel>("friendInformation");
        auto* list = find<QListWidget>("friendList");
        QTRY_VERIFY_WITH_TIMEOUT(itemFor(list, peer->userId())->text().startsWith(remark), 15000);
        // The layouts take the new text in only when their pending requests are handled.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(window->minimumSizeHint().width(), before);
        QCOMPARE(header->toolTip(), remark);
        QVERIFY(header->text().endsWith(QChar(0x2026)));
        QVERIFY(header->width() <= header->parentWidget()->width());
        // The profile keeps its width beside such a remark.
        int dialogWidth = 0;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            dialogWidth = dialog->sizeHint().width();
            qobject_cast<QDialog*>(dialog)->reject();
        });
        window->findChild<QAction*>("friendProfile")->trigger();
        QCOMPARE(answers.answered, 1);
        QVERIFY2(dialogWidth < 600, qPrintable(QString::number(dialogWidth)));
        // The dialog took the activation; the tests after this one read with the window active.
        QVERIFY(activate());
        // Once it fits again there is no tool tip.
        own->setRemark(peer->userId(), "peerone");
        QTRY_COMPARE_WITH_TIMEOUT(header->text(), QString("peerone"), 15000);
        QCOMPARE(header->toolTip(), QString());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(window->minimumSizeHint().width(), before);
    }

    // The sender's row follows what the server says of the peer's device:
    // delivered once fetched, read once the peer read it with read receipts on.
    void sentRowFollowsDeliveryAndReading()
    {
        clickRow(peer->userId());
        QVERIFY(peer->setConversationOption(false, own->userId(), "readReceipts", true));
        const QString text = "did you read this?";
        const auto statusOfText = [&] {
            const QString shown = transcriptText();
            return shown.mid(shown.lastIndexOf(text) + text.size());
        };
        QVERIFY(own->sendText(peer->userId(), text));
        QTRY_VERIFY_WITH_TIMEOUT(statusOfText().contains("服务器已接收"), 15000);
        const auto pollPeerUntil = [&](const std::function<bool()>& condition) {
            return QTest::qWaitFor([&] {
                if (condition())
                    return true;
                ClientTestbed::pollOnce(*peer);
                return condition();
            }, 30000);
        };
        QVERIFY(pollPeerUntil([&] { return rowsWithText(*peer, text).size() == 1; }));
        QTRY_VERIFY_WITH_TIMEOUT(statusOfText().contains("1 台已送达"), 30000);
        QVERIFY(!statusOfText().contains("已读"));
        // The peer has the conversation in front: that marks it read.
        peer->setActiveConversation(false, own->userId());
        QVERIFY(pollPeerUntil([&] {
            const QJsonArray stored = peer->store().value("messages").toArray();
            for (const QJsonValue& value : stored)
                if (value.toObject().value("text").toString() == text)
                    return value.toObject().value("readAck").toBool();
            return false;
        }));
        QTRY_VERIFY_WITH_TIMEOUT(statusOfText().contains("1 台已读"), 30000);
        peer->setActiveConversation(false, QString());
    }

    void screenshotOfAConversation()
    {
        clickRow(peer->userId());
        QVERIFY(peer->sendText(own->userId(), "A longer message from the peer that wraps over more than one line of "
                                             "the transcript, with a link https://example.org/velmor."));
        QTRY_VERIFY_WITH_TIMEOUT(transcriptText().contains("https://example.org/velmor"), 15000);
        QVERIFY(own->sendText(peer->userId(), "好的，明天见！"));
        QTRY_VERIFY_WITH_TIMEOUT(transcriptText().contains("好的，明天见！") && !transcriptText().contains("等待发送"),
                                 15000);
        find<QTextEdit>("messageEditor")->clear();
        QVERIFY(saveScreenshot(window.get(), "chat-conversation.png"));
    }

    void signInAnnouncesTheAccountFirst()
    {
        // An unread message is stored before the account signs out.
        clickRow(third->userId());
        QVERIFY(peer->sendText(own->userId(), "unread before sign-out"));
        auto* list = find<QListWidget>("friendList");
        QTRY_VERIFY_WITH_TIMEOUT(itemFor(list, peer->userId())->data(UnreadRole).toInt() == 1, 15000);
        QStringList order;
        const auto note = [&](const char* name) { return [&order, name] { order.append(name); }; };
        connect(window.get(), &MainWindow::notificationAccountChanged, this, note("account"));
        connect(window.get(), &MainWindow::notificationPreferencesChanged, this, note("preferences"));
        connect(window.get(), &MainWindow::unreadCountChanged, this, note("unread"));
        QTest::mouseClick(find<QPushButton>("logoutButton"), Qt::LeftButton);
        QTRY_VERIFY(find<QWidget>("AccountPage")->isVisible());
        QCOMPARE(order, QStringList({"account", "preferences", "unread"}));
        order.clear();
        QSignalSpy requests(window.get(), &MainWindow::messageNotificationRequested);
        auto* identity = find<QLineEdit>("identity");
        identity->clear();
        QTest::keyClicks(identity, ownName);
        auto* password = find<QLineEdit>("password");
        password->clear();
        QTest::keyClicks(password, ClientTestbed::password);
        QTest::mouseClick(find<QPushButton>("loginButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("chatPanel")->isVisible(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(itemFor(list, peer->userId())
                                     && itemFor(list, peer->userId())->data(UnreadRole).toInt() == 1,
                                 15000);
        QVERIFY(order.size() >= 3);
        QCOMPARE(order.mid(0, 3), QStringList({"account", "preferences", "unread"}));
        QVERIFY(ClientTestbed::pollOnce(*own));
        QCOMPARE(requests.count(), 0);
        disconnect(window.get(), nullptr, this, nullptr);
    }

    void anotherAccountGetsNoPendingDraft()
    {
        QTRY_VERIFY(find<QListWidget>("friendList")->count() > 0);
        clickRow(peer->userId());
        find<QTextEdit>("messageEditor")->clear();
        QTest::keyClicks(find<QTextEdit>("messageEditor"), "not for you");
        // Another account takes the window's client before the draft timer ran.
        QVERIFY(testbed->registerAccount(*own, "successor"));
        QTRY_VERIFY(find<QTextEdit>("messageEditor")->toPlainText().isEmpty());
        const QJsonObject options = own->store().value("options").toObject();
        for (auto it = options.begin(); it != options.end(); ++it)
            QVERIFY2(it.value().toObject().value("draft").toString().isEmpty(), qPrintable(it.key()));
    }

    void signOutClearsEverythingOnce()
    {
        QVERIFY(testbed->makeFriends(*own, *peer));
        QVERIFY(peer->sendText(own->userId(), "one for the successor"));
        auto* list = find<QListWidget>("friendList");
        QTRY_VERIFY_WITH_TIMEOUT(itemFor(list, peer->userId())
                                     && itemFor(list, peer->userId())->data(UnreadRole).toInt() == 1,
                                 15000);
        QTest::keyClicks(find<QLineEdit>("searchBar"), "peer");
        clickRow(peer->userId());
        QTest::keyClicks(find<QTextEdit>("messageEditor"), "draft");
        QVERIFY(!transcriptText().isEmpty());
        QSignalSpy unread(window.get(), &MainWindow::unreadCountChanged);
        QTest::mouseClick(find<QPushButton>("logoutButton"), Qt::LeftButton);
        QTRY_VERIFY(find<QWidget>("AccountPage")->isVisible());
        QCOMPARE(list->count(), 0);
        QVERIFY(find<QTextEdit>("messageEditor")->toPlainText().isEmpty());
        QVERIFY(find<QLineEdit>("searchBar")->text().isEmpty());
        QVERIFY(transcriptText().isEmpty());
        QCOMPARE(find<QLabel>("username")->text(), QString("Velmor"));
        QCOMPARE(unread.count(), 1);
        QCOMPARE(unread.first().first().toInt(), 0);
        window->refresh();
        QCOMPARE(unread.count(), 1);
    }
};

QTEST_MAIN(ConversationPaneTest)
#include "tst_conversationpane.moc"
