#include "app/mainwindow.h"

#include "account/accountpage.h"
#include "account/authorizationcontroller.h"
#include "account/deferrednotice.h"
#include "account/historymenu.h"
#include "app/accountmenu.h"
#include "app/conversationmenu.h"
#include "conversation_view/attachmenu.h"
#include "conversation_view/dropfilter.h"
#include "conversation_view/transcript.h"
#include "core/chatclient.h"
#include "kit/chatcolors.h"
#include "kit/compactlayout.h"
#include "kit/contactlabels.h"
#include "kit/conversationsummary.h"
#include "kit/livelanguage.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "kit/unreadbadge.h"
#include "kit/unreadrowdelegate.h"
#include "social/groupwindow.h"
#include "social/helpmenu.h"
#include "social/openprofile.h"
#include "social/openreport.h"

#include "ui_mainwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonObject>
#include <QMenu>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QWindow>

#include <algorithm>

namespace {

// Item data of "friendList" beyond the conversation id (Qt::UserRole).
constexpr int HeadingRole = Qt::UserRole + 23;
constexpr int SearchLabelRole = Qt::UserRole + 24;

// Runs `exposed` on the event loop's turn after the window first became exposed,
// so that the first picture is on screen before it starts.
class FirstExposure : public QObject {
public:
    FirstExposure(QWindow* window, QObject* context, std::function<void()> exposed)
        : QObject(window)
        , context(context)
        , exposed(std::move(exposed))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, context, exposed);
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QObject> context;
    std::function<void()> exposed;
};

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : MainWindow(Build::Whole, parent)
{
}

MainWindow::MainWindow(Build build, QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui_MainWindow>())
    , client(new ChatClient(this))
    , pageStack(new QStackedWidget(this))
    // Built in place: moving a styled page between parents restyles every widget on it.
    , accountPage(new AccountPage(*client, pageStack))
{
    if (build == Build::Whole) {
        ui->setupUi(this);
        buildRest();
        return;
    }

    // Only the sign-in page and the menu bar before the window is shown; the
    // form's chat page is set up with the rest. The window itself is as the
    // form makes it.
    complete = false;
    setObjectName(QStringLiteral("MainWindow"));
    resize(1000, 650);
    setWindowTitle(tr("Velmor"));
    pageStack->addWidget(accountPage);
    setCentralWidget(pageStack);
    installMenus();
    // Whatever the client reports needs the whole window. Completing looks at
    // the client last; a failure it reports is shown here, as the handler
    // connected while completing misses the report that triggered it.
    connect(client, &ChatClient::changed, this, &MainWindow::ensureComplete);
    connect(client, &ChatClient::authenticated, this, &MainWindow::ensureComplete);
    connect(client, &ChatClient::failed, this, [this](const QString& reason) {
        if (!complete) {
            ensureComplete();
            showFailure(reason);
        }
    });
    // Captured with the rest, or before a language switch that comes sooner.
    LiveLanguage::attachLater(this);
}

void MainWindow::installMenus()
{
    menusInstalled = true;
    installAccountMenu(*client, this);
    installHistoryMenu(this, client);
    installHelpMenu(*this, *client);
    installConversationMenu(*this, *client, [this] { return currentConversation(); },
                            [this] { showOwnConversation(); });
}

void MainWindow::ensureComplete()
{
    if (complete)
        return;
    complete = true;
    buildRest();
}

void MainWindow::completeOnFirstExposure()
{
    if (complete || completionQueued || !windowHandle())
        return;
    completionQueued = true;
    new FirstExposure(windowHandle(), this, [this] { ensureComplete(); });
}

void MainWindow::buildRest()
{
    const bool deferred = !ui->centralwidget;
    if (deferred) {
        // Set up on a stand-in, the chat page moves into the stack before
        // anything is added to it: each move restyles every widget on it.
        QMainWindow standIn;
        ui->setupUi(&standIn);
        pageStack->addWidget(ui->centralwidget);
    }
    navigationBadge = new UnreadBadge(ui->chatNav, "navigationUnread");
    sessionsBadge = new UnreadBadge(ui->sessionTitle, "sessionsUnread");
    groupsBadge = new UnreadBadge(ui->groupsButton, "groupsUnread");

    ui->friendList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui->friendList->setItemDelegate(new UnreadRowDelegate(ui->friendList));

    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::applicationStateChanged);

    auto* authorization = new AuthorizationController(client, this);
    auto* loginRequests = new QPushButton(tr("登录申请"));
    loginRequests->setObjectName(QStringLiteral("loginRequestsButton"));
    ui->brandLayout->insertWidget(ui->brandLayout->indexOf(ui->logoutButton), loginRequests);
    connect(loginRequests, &QPushButton::clicked, authorization, &AuthorizationController::showInbox);

    installAttachMenu(ui->privateMedia, *client, false, [this] { return currentConversation(); });

    // Menus installed before the chat page existed bind its account button now.
    if (menusInstalled)
        installAccountMark(*client, this);
    else
        installMenus();

    transcript = new Transcript(ui->conversationBar, ui->privateQuote,
                                [this](const QString& id) { client->retractMessage(id); });
    transcript->client = client;
    transcript->group = false;
    transcript->report = [this](QMainWindow& window, const QString& kind, const QString& target, const QString& sender,
                                const QString& messageId) { openReport(window, *client, kind, target, sender, messageId); };

    installDropFilter(ui->chatPanel, client, false, [this] { return currentConversation(); });
    deferredNotice = new DeferredNotice(*client, ui->conversationPage);
    ui->historyLayout->insertWidget(0, deferredNotice);

    draftTimer.setSingleShot(true);
    draftTimer.setInterval(220);
    connect(&draftTimer, &QTimer::timeout, this, &MainWindow::flushDraft);
    connect(ui->messageEditor, &QTextEdit::textChanged, this, &MainWindow::typingChanged);

    // The chat page moves straight into the stack (the window's layout lets go
    // of it as it leaves), so that it is restyled once rather than twice.
    if (!deferred) {
        QWidget* chatPage = centralWidget();
        pageStack->addWidget(accountPage);
        pageStack->addWidget(chatPage);
        setCentralWidget(pageStack);
    }

    Surfaces::showElided(ui->friendInformation, ui->friendInformation->text());
    ui->username->setTextFormat(Qt::PlainText);

    connect(client, &ChatClient::changed, this, &MainWindow::refresh);
    connect(client, &ChatClient::authenticated, this, &MainWindow::refresh);
    connect(client, &ChatClient::failed, this, &MainWindow::showFailure);

    connect(ui->logoutButton, &QPushButton::clicked, this, &MainWindow::logout);
    connect(ui->copyUidButton, &QPushButton::clicked, this, &MainWindow::copyUid);
    connect(ui->addFriendButton, &QPushButton::clicked, this, &MainWindow::addFriend);
    connect(ui->requestsButton, &QPushButton::clicked, this, [this] { showPeopleDialog(false); });
    connect(ui->groupsButton, &QPushButton::clicked, this, [this] { openGroupWindow(QString()); });
    connect(ui->strangersButton, &QPushButton::clicked, this, &MainWindow::showMessageRequests);
    connect(ui->blockedButton, &QPushButton::clicked, this, [this] { showPeopleDialog(true); });
    connect(ui->blockFriendButton, &QPushButton::clicked, this, &MainWindow::blockSelectedFriend);
    connect(ui->verifyKeysButton, &QPushButton::clicked, this, &MainWindow::verifyDeviceKeys);
    connect(ui->friendList, &QListWidget::currentItemChanged, this, &MainWindow::openCurrentConversation);

    auto* friendMenu = new QMenu(this);
    QAction* profile = friendMenu->addAction(tr("查看资料"));
    profile->setObjectName(QStringLiteral("friendProfile"));
    QAction* remark = friendMenu->addAction(tr("修改备注"));
    remark->setObjectName(QStringLiteral("setFriendRemark"));
    QAction* removal = friendMenu->addAction(tr("删除好友"));
    removal->setObjectName(QStringLiteral("deleteFriend"));
    connect(profile, &QAction::triggered, this, &MainWindow::showFriendProfile);
    connect(remark, &QAction::triggered, this, &MainWindow::editRemark);
    connect(removal, &QAction::triggered, this, &MainWindow::confirmDeleteFriend);
    ui->friendActions->setMenu(friendMenu);

    connect(ui->searchBar, &QLineEdit::textChanged, this, &MainWindow::filterSessions);
    connect(ui->chatNav, &QToolButton::clicked, ui->searchBar,
            [search = ui->searchBar] { search->setFocus(Qt::OtherFocusReason); });

    connect(ui->sendButton, &QPushButton::clicked, this, &MainWindow::sendMessage);
    connect(ui->messageEditor, &QTextEdit::textChanged, this, &MainWindow::updateSendButton);
    auto* sendShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), ui->messageEditor);
    sendShortcut->setContext(Qt::WidgetShortcut);
    connect(sendShortcut, &QShortcut::activated, this, &MainWindow::sendMessage);
    ui->sendButton->setToolTip(tr("按 Ctrl+Enter 发送"));

    new ChatColors::Observer(ui->conversationBar, ui->messageEditor);
    Compact::install(*this, [this](bool chatShown) { conversationPaneShown(chatShown); });
    installSettings();

    LiveLanguage::attach(this);
    // Signed out, a late first look at the client stays the constructor's:
    // it announces nothing to those listening by now.
    const QSignalBlocker quiet(deferred && client->userId().isEmpty() ? this : nullptr);
    refresh();
}

MainWindow::~MainWindow()
{
    disconnect(client, nullptr, this, nullptr);
    flushDraft();
}

QString MainWindow::currentConversation() const
{
    if (!complete)
        return QString();
    const QListWidgetItem* item = ui->friendList->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

bool MainWindow::conversationVisible() const
{
    if (!complete)
        return false;
    return isVisible() && !isMinimized() && QApplication::activeWindow() == this
        && QGuiApplication::applicationState() == Qt::ApplicationActive && ui->chatPanel->isVisible()
        && !(groupWindow && groupWindow->isActiveWindow());
}

bool MainWindow::openGroupWindow(const QString& gid)
{
    if (!groupWindow) {
        groupWindow = new GroupWindow(*client, this);
        groupWindow->setAttribute(Qt::WA_DeleteOnClose);
        groupWindow->openPrivateChat = [this](const QString& uid) { openFriendConversation(uid); };
    }
    if (!gid.isEmpty() && !groupWindow->selectGroup(gid))
        return false;
    groupWindow->show();
    groupWindow->raise();
    groupWindow->activateWindow();
    return true;
}

void MainWindow::refresh()
{
    if (!complete) {
        // Building the rest looks at the client last.
        ensureComplete();
        return;
    }
    const QString uid = client->userId();
    const QString key = client->accountKey();
    const QJsonObject& store = client->store();

    if (key != lastAccountKey)
        followAccount(key);

    const bool effective = !key.isEmpty() && store.value("notificationsEnabled").toBool(true)
        && !store.value("notificationsQuiet").toBool(false);
    if (int(effective) != lastEffective) {
        lastEffective = int(effective);
        emit notificationPreferencesChanged(effective);
    }

    pageStack->setCurrentIndex(uid.isEmpty() ? 0 : 1);

    if (uid.isEmpty()) {
        showSignedOut();
        return;
    }
    currentUid = uid;

    // While the contacts reload after a change (a remark, an unblock, a request
    // decided) the client lists nothing: the list, the selection, the composer
    // and the counts stay as they are until the new contacts arrive.
    if (!client->contactsReady() && listAccount == key) {
        const QString selected = currentConversation();
        if (conversationVisible() && !selected.isEmpty()
            && !client->conversationOptions(false, selected).value("manualUnread").toBool(false))
            client->markRead(false, selected);
        openCurrentConversation();
        return;
    }

    if (client->groupInvites().isEmpty())
        ui->groupsButton->setText(tr("群聊"));
    else
        ui->groupsButton->setText(tr("群聊 (%1)").arg(client->groupInvites().size()));
    const QJsonValue publicUid = store.value("publicUid");
    ui->username->setText(tr("Velmor  ·  UID %1").arg(publicUid.isString() ? publicUid.toString() : uid));
    ui->username->setToolTip(accountPage->endpoint());

    const bool visible = conversationVisible();
    const QString selected = currentConversation();
    if (visible && !selected.isEmpty()
        && !client->conversationOptions(false, selected).value("manualUnread").toBool(false))
        client->markRead(false, selected);

    const ListedConversations listed = listConversations(uid, visible, effective);
    showConversationRows(listed.rows);
    listAccount = client->contactsReady() ? key : QString();
    ui->listEmpty->setVisible(listed.rows.isEmpty());

    const int strangers = int(client->strangerRequests().size());
    ui->strangersButton->setText(strangers == 0 ? tr("消息请求") : tr("消息请求 (%1)").arg(strangers));
    const int requests = int(client->friendRequests().size());
    ui->requestsButton->setText(requests == 0 ? tr("新朋友") : tr("新朋友 (%1)").arg(requests));

    navigationBadge->setCount(listed.total);
    sessionsBadge->setCount(listed.total);
    groupsBadge->setCount(listed.groupTotal);
    if (listed.total != lastUnread) {
        lastUnread = listed.total;
        emit unreadCountChanged(listed.total);
    }
    for (const QJsonObject& row : listed.notify) {
        emit messageNotificationRequested(key, row.value("group").toBool(false), row.value("id").toString(),
                                          row.value("unread").toInt(0));
        emit attentionRequested();
    }

    openCurrentConversation();
}

// Another account, or none, from now on: counting and notifying start afresh.
void MainWindow::followAccount(const QString& key)
{
    // What was asked for the account that has gone is answered by nobody.
    if (!lastAccountKey.isEmpty())
        Questions::closeAll(this);
    lastAccountKey = key;
    baselineArrival = client->store().value("arrivalCounter").toInteger(0);
    seenArrival.clear();
    lastUnread = -1;
    lastEffective = -1;
    if (!openPeer.isEmpty()) {
        // The composer holds the previous account's text: it must not
        // become a draft of the account now signed in.
        openPeer.clear();
        draftTimer.stop();
        const QSignalBlocker blocker(ui->messageEditor);
        ui->messageEditor->clear();
    }
    emit notificationAccountChanged(key);
}

void MainWindow::showSignedOut()
{
    if (!currentUid.isEmpty()) {
        // The account has just signed out: nothing of it stays on screen.
        showSettings(false);
        accountPage->reset();
        openPeer.clear();
        seenArrival.clear();
        draftTimer.stop();
        ui->searchBar->clear();
        ui->messageEditor->clear();
        ui->conversationBar->clear();
        ui->friendList->clear();
        ui->username->setText(QStringLiteral("Velmor"));
        Surfaces::showElided(ui->friendInformation, tr("聊天"));
        transcript->render(QString(), QString(), {}, {});
        lastRows = {};
        listAccount.clear();
        statusBar()->clearMessage();
    }
    currentUid.clear();
    if (lastUnread != 0) {
        lastUnread = 0;
        for (UnreadBadge* badge : {navigationBadge, sessionsBadge, groupsBadge})
            badge->setCount(0);
        emit unreadCountChanged(0);
    }
}

// Walks the client's conversations once: counts the unread messages, notes
// what is new enough to announce and labels the private rows for the list.
MainWindow::ListedConversations MainWindow::listConversations(const QString& uid, bool visible, bool effective)
{
    QHash<QString, QJsonObject> friendsByUid;
    for (const QJsonValue& value : client->friends())
        friendsByUid.insert(value.toObject().value("uid").toString(), value.toObject());

    ListedConversations listed;
    for (const QJsonValue& value : client->conversationList()) {
        QJsonObject row = value.toObject();
        const bool group = row.value("group").toBool(false);
        const QString id = row.value("id").toString();
        const int unread = row.value("unread").toInt(0);
        listed.total += unread;
        if (group)
            listed.groupTotal += unread;
        const QString conversationKey = (group ? "g:" : "p:") + id;
        const qint64 seen = seenArrival.value(conversationKey, baselineArrival);
        bool allowed = effective;
        // A conversation on screen, here or in the group window, is not announced.
        if (!group && visible && id == currentConversation())
            allowed = false;
        if (group && groupWindow && groupWindow->isShowingGroup(id))
            allowed = false;
        if (allowed && row.value("notifyArrival").toInteger(0) > seen)
            listed.notify.append(row);
        seenArrival.insert(conversationKey, qMax(seen, row.value("latestArrival").toInteger(0)));
        if (group)
            continue;
        QString heading;
        QString searchLabel;
        if (id == uid) {
            heading = tr("发给自己");
        } else if (friendsByUid.contains(id)) {
            const QJsonObject contact = friendsByUid.value(id);
            for (const char* field : {"remark", "nickname", "username"}) {
                heading = contact.value(QLatin1String(field)).toString();
                if (!heading.isEmpty())
                    break;
            }
            searchLabel = contactLabels(contact);
        }
        if (heading.isEmpty())
            heading = tr("聊天");
        row.insert("heading", heading);
        row.insert("label", heading);
        row.insert("searchLabel", searchLabel);
        listed.rows.append(row);
    }
    return listed;
}

// Rebuilds the list only when its rows changed, so that the selection and the
// scroll position stay.
void MainWindow::showConversationRows(const QJsonArray& rows)
{
    if (rows == lastRows)
        return;
    const QString remembered = currentConversation();
    const QSignalBlocker blocker(ui->friendList);
    ui->friendList->clear();
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        auto* item = new QListWidgetItem(conversationSummary(row, row.value("label").toString()), ui->friendList);
        item->setData(Qt::UserRole, row.value("id").toString());
        item->setData(UnreadRole, row.value("unread").toInt(0));
        item->setData(HeadingRole, row.value("heading").toString());
        item->setData(SearchLabelRole, row.value("searchLabel").toString());
        if (row.value("id").toString() == remembered)
            ui->friendList->setCurrentItem(item);
    }
    lastRows = rows;
    filterSessions();
}

void MainWindow::setNotificationPreferences(bool enabled, bool quiet)
{
    client->setNotificationPreferences(enabled, quiet);
}

bool MainWindow::openConversation(const QString& account, bool group, const QString& conversation)
{
    if (account.isEmpty() || account != client->accountKey() || conversation.isEmpty())
        return false;
    const QJsonArray rows = client->conversationList();
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const QJsonValue& value) {
        const QJsonObject row = value.toObject();
        return row.value("group").toBool(false) == group && row.value("id").toString() == conversation;
    });
    if (!listed)
        return false;
    showSettings(false);
    if (group)
        return openGroupWindow(conversation);
    QListWidgetItem* found = nullptr;
    for (int i = 0; i < ui->friendList->count() && !found; ++i) {
        if (ui->friendList->item(i)->data(Qt::UserRole).toString() == conversation)
            found = ui->friendList->item(i);
    }
    if (!found)
        return false;
    if (groupWindow)
        groupWindow->hide();
    ui->searchBar->clear();
    ui->friendList->setCurrentItem(found);
    emit conversationOpened();
    return true;
}

void MainWindow::registerPushToken(const QString& platform, const QString& provider, const QString& token,
                                   const QString& environment)
{
    client->setPushToken(platform, provider, token, environment);
}

void MainWindow::handlePushDenied()
{
    client->resendPushSettings();
}

bool MainWindow::event(QEvent* event)
{
    const bool handled = QMainWindow::event(event);
    switch (event->type()) {
    case QEvent::Show:
        completeOnFirstExposure();
        break;
    case QEvent::LanguageChange:
        if (transcript) {
            if (retranslateSettings)
                retranslateSettings();
            // The entry texts carry translated marks: build every row again.
            lastRows = {};
            refresh();
        }
        break;
    case QEvent::Hide:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::WindowStateChange:
        if (navigationBadge)
            QTimer::singleShot(0, this, &MainWindow::recheckVisibility);
        break;
    default:
        break;
    }
    return handled;
}

void MainWindow::showFailure(const QString& reason)
{
    if (!client->userId().isEmpty())
        statusBar()->showMessage(reason, 8000);
    else
        accountPage->setStatus(reason);
}

void MainWindow::logout()
{
    flushDraft();
    client->logout();
    refresh();
}

void MainWindow::copyUid()
{
    // Signed out there is no UID: the clipboard keeps what it holds.
    if (client->userId().isEmpty())
        return;
    const QJsonValue publicUid = client->store().value("publicUid");
    QGuiApplication::clipboard()->setText(publicUid.isString() ? publicUid.toString() : client->userId());
    statusBar()->showMessage(tr("UID 已复制"), 2000);
}

void MainWindow::applicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive)
        client->setActiveConversation(false, QString());
    else if (conversationVisible())
        client->setActiveConversation(false, currentConversation());
    refresh();
}

void MainWindow::recheckVisibility()
{
    if (conversationVisible())
        client->setActiveConversation(false, currentConversation());
    else if (!(groupWindow && groupWindow->isActiveWindow()))
        client->setActiveConversation(false, QString());
    refresh();
}

void MainWindow::openCurrentConversation()
{
    const QString id = currentConversation();
    if (id.isEmpty()) {
        Surfaces::showElided(ui->friendInformation, tr("聊天"));
        ui->blockFriendButton->hide();
        ui->verifyKeysButton->hide();
        ui->friendActions->hide();
    } else {
        Surfaces::showElided(ui->friendInformation, ui->friendList->currentItem()->data(HeadingRole).toString());
        const bool own = id == currentUid;
        const bool compact = property("compactWidth").toBool();
        ui->blockFriendButton->setVisible(!own && !compact);
        ui->verifyKeysButton->setVisible(!own && !compact);
        ui->friendActions->setVisible(!own);
    }

    if (id != openPeer) {
        const QString previous = openPeer;
        const QString kept = ui->messageEditor->toPlainText();
        draftTimer.stop();
        openPeer = id;
        {
            // Loading a draft is no edit: no typing report, no draft timer.
            const QSignalBlocker blocker(ui->messageEditor);
            ui->messageEditor->setPlainText(
                id.isEmpty() ? QString() : client->conversationOptions(false, id).value("draft").toString());
        }
        if (!previous.isEmpty())
            client->setConversationOption(false, previous, QStringLiteral("draft"), kept);
        if (conversationVisible())
            client->setActiveConversation(false, id);
    }

    if (!id.isEmpty() && conversationVisible()
        && !client->conversationOptions(false, id).value("manualUnread").toBool(false))
        client->markRead(false, id);

    if (!client->typingUsers(false, id).isEmpty())
        Surfaces::showElided(ui->friendInformation, tr("对方正在输入…"));

    ui->messagePages->setCurrentIndex(id.isEmpty() ? 0 : 1);
    deferredNotice->showConversation(false, id);
    ui->messageEditor->setEnabled(!id.isEmpty());
    updateSendButton();

    QJsonArray rows;
    QHash<QString, QString> names;
    if (!id.isEmpty()) {
        for (const QJsonValue& value : client->messages()) {
            const QJsonObject row = value.toObject();
            const QString from = row.value("from").toString();
            const QString to = row.value("to").toString();
            if ((from == currentUid && to == id) || (from == id && to == currentUid))
                rows.append(row);
        }
        QString name;
        if (!client->contactsReady() && openPeerName.first == id)
            name = openPeerName.second;
        for (const QJsonValue& value : client->friends()) {
            const QJsonObject contact = value.toObject();
            if (contact.value("uid").toString() != id)
                continue;
            for (const char* field : {"remark", "nickname", "username"}) {
                name = contact.value(QLatin1String(field)).toString();
                if (!name.isEmpty())
                    break;
            }
            break;
        }
        if (client->contactsReady())
            openPeerName = {id, name};
        names.insert(id, name.isEmpty() ? id : name);
    }
    transcript->render(id, currentUid, rows, names);
}

void MainWindow::flushDraft()
{
    draftTimer.stop();
    if (openPeer.isEmpty() || client->userId() != currentUid)
        return;
    client->setConversationOption(false, openPeer, QStringLiteral("draft"), ui->messageEditor->toPlainText());
}

void MainWindow::typingChanged()
{
    if (openPeer.isEmpty())
        return;
    draftTimer.start();
    client->sendTyping(false, openPeer, !ui->messageEditor->toPlainText().isEmpty());
}

void MainWindow::updateSendButton()
{
    ui->sendButton->setEnabled(!currentConversation().isEmpty()
                               && !ui->messageEditor->toPlainText().trimmed().isEmpty());
}

void MainWindow::sendMessage()
{
    const QString id = currentConversation();
    const QString text = ui->messageEditor->toPlainText();
    if (id.isEmpty() || text.trimmed().isEmpty())
        return;
    if (!client->sendText(id, text, transcript->quotedSender(), transcript->quotedMessageId()))
        return;
    ui->messageEditor->clear();
    flushDraft();
    transcript->clearQuote();
}

void MainWindow::showOwnConversation()
{
    const QString self = client->userId();
    if (!client->setConversationOption(false, self, QStringLiteral("show"), true))
        return;
    for (int i = 0; i < ui->friendList->count(); ++i) {
        if (ui->friendList->item(i)->data(Qt::UserRole).toString() == self) {
            ui->friendList->setCurrentItem(ui->friendList->item(i));
            return;
        }
    }
}

void MainWindow::conversationPaneShown(bool chatShown)
{
    if (conversationVisible())
        client->setActiveConversation(false, chatShown ? currentConversation() : QString());
    else if (isActiveWindow())
        client->setActiveConversation(false, QString());
}

void MainWindow::filterSessions()
{
    const QString query = ui->searchBar->text().trimmed();
    for (int i = 0; i < ui->friendList->count(); ++i) {
        QListWidgetItem* item = ui->friendList->item(i);
        const bool shown = query.isEmpty() || item->text().contains(query, Qt::CaseInsensitive)
            || item->data(SearchLabelRole).toString().contains(query, Qt::CaseInsensitive);
        item->setHidden(!shown);
    }
}

void MainWindow::showFriendProfile()
{
    const QString id = currentConversation();
    if (!id.isEmpty())
        openProfile(*client, this, "uid:" + id, QString(), true, [this](const QString& uid) { openFriendConversation(uid); });
}

void MainWindow::openFriendConversation(const QString& uid)
{
    if (!openConversation(client->accountKey(), false, uid))
        return;
    show();
    raise();
    activateWindow();
    ui->messageEditor->setFocus(Qt::OtherFocusReason);
}

void MainWindow::blockSelectedFriend()
{
    const QString id = currentConversation();
    // The server may read a bare identity as a user name: name the account by its uid.
    if (!id.isEmpty())
        client->blockUser("uid:" + id);
}
