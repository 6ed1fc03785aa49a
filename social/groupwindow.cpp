/*
 * Shows the user's groups with their members, messages and composer, and turns clicks into client
 * requests. Results come back through the client's changed signal: refreshGroupList rebuilds the
 * rows if they differ, then refreshGroup takes the current group out of lastGroups, redraws
 * transcript and banner, and ends in updateActions and updateComposer, which settle what role and
 * policy permit. These steps share currentGroup, while shownGroupId names the group whose draft
 * the editor holds. activeMarked remembers that this window has named an active conversation to
 * the client.
 */
#include "social/groupwindow.h"

#include "account/deferrednotice.h"
#include "conversation_view/attachmenu.h"
#include "conversation_view/avatarimage.h"
#include "conversation_view/dropfilter.h"
#include "conversation_view/transcript.h"
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/bannerwrap.h"
#include "kit/chatcolors.h"
#include "kit/compactlayout.h"
#include "kit/conversationsummary.h"
#include "kit/livelanguage.h"
#include "kit/question.h"
#include "kit/unreadrowdelegate.h"
#include "social/findgroup.h"
#include "social/opengrouplink.h"
#include "social/opengroupsettings.h"
#include "social/openjoingroup.h"
#include "social/openjoinrequests.h"
#include "social/openprofile.h"
#include "social/openreport.h"

#include "ui_groupwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The value is in epoch seconds. A uid with no entry gives 0, which lies before the present and so
// reads as not muted.
qint64 mutedUntil(const QJsonObject& group, const QString& uid)
{
    return group.value("mutes").toObject().value(uid).toInteger(0);
}

// Received names go into questions as plain text, never as markup.
bool askPlain(QWidget* parent, const QString& title, const QString& text)
{
    // An answer other than Yes counts as a refusal.
    return Questions::ask(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::NoButton, Qt::PlainText)
        == QMessageBox::Yes;
}

} // namespace

// Serves the group, member and invitation lists alike, since each keeps its id under Qt::UserRole.
// An empty id means that no row is current.
QString currentRowId(QListWidget* list)
{
    const QListWidgetItem* item = list->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

// The order matters: setupUi creates the widgets the later steps use, and the menu must exist
// before it is connected. refreshGroupList comes last because it leads into refreshGroup, which at
// once uses the transcript, the banner wrap, the notice and the menu actions.
GroupWindow::GroupWindow(ChatClient& chatClient, QWidget* parent)
    : QDialog(parent)
    , client(chatClient)
    , ui(new Ui_GroupWindow)
{
    ui->setupUi(this);
    buildViews();
    QAction* markUnreadAction = buildManageMenu();
    connectManageMenu(markUnreadAction);
    connectControls();
    installWatchers();
    refreshGroupList();
}

// What the form leaves to code: the list's rows, the banner, the notice, the
// attach menu, the transcript and the drop filters.
void GroupWindow::buildViews()
{
    ui->groupList->setItemDelegate(new UnreadRowDelegate(ui->groupList));
    bannerWrap = new BannerWrap(ui->groupBanner);
    deferredNotice = new DeferredNotice(client, this);
    ui->groupHeader->addWidget(deferredNotice);
    // The group is passed as a function, not as a value: no row exists yet at this point, and the
    // selection changes later.
    installAttachMenu(ui->groupMedia, client, true, [this] { return currentGroupId(); });

    transcript = new Transcript(ui->groupHistory, ui->groupQuote,
                                [this](const QString& id) { client.retractGroupMessage(currentGroupId(), id); });
    transcript->client = &client;
    transcript->group = true;
    transcript->report = [this](QMainWindow& window, const QString& kind, const QString& target, const QString& sender,
                                const QString& messageId) { openReport(window, client, kind, target, sender, messageId); };

    installDropFilter(ui->groupHistory, &client, true, [this] { return currentGroupId(); });
    installDropFilter(ui->groupEditor, &client, true, [this] { return currentGroupId(); });
}

// The "manage" button's menu. Returns the mark-unread entry, the one entry
// kept in no member.
QAction* GroupWindow::buildManageMenu()
{
    auto* menu = new QMenu(this);
    const auto add = [menu](const QString& name, const QString& text) {
        QAction* action = menu->addAction(text);
        action->setObjectName(name);
        return action;
    };
    groupSettingsAction = add("groupSettings", tr("群资料和权限"));
    joinRequestsAction = add("groupApplications", tr("入群申请"));
    inviteLinkAction = add("groupLinkSettings", tr("群邀请链接"));
    pinnedAction = addOptionAction(menu, this, tr("置顶此群聊"), "pinned");
    mutedAction = addOptionAction(menu, this, tr("消息免打扰"), "muted");
    QAction* markUnreadAction = add("groupMarkUnread", tr("标记未读"));
    mentionsOnlyAction = add("mentionsOnly", tr("仅提醒提到我"));
    typingAction = add("groupTyping", tr("共享输入状态"));
    readReceiptsAction = add("groupReadReceipts", tr("发送已读回执"));
    // Without this the entries would hold no visible tick and emit no toggled signal.
    // addOptionAction does the same for pinned and muted.
    for (QAction* action : {mentionsOnlyAction, typingAction, readReceiptsAction})
        action->setCheckable(true);
    reportGroupAction = add("reportGroup", tr("举报群聊"));
    memberProfileAction = add("groupMemberProfile", tr("查看选中成员资料"));
    messageMemberAction = add("messageMember", tr("向选中成员发消息请求"));
    inviteMemberAction = add("inviteMember", tr("邀请好友"));
    promoteMemberAction = add("promoteMember", tr("设为管理员"));
    demoteMemberAction = add("demoteMember", tr("取消管理员"));
    muteMemberAction = add("muteMember", tr("禁言选中成员…"));
    unmuteMemberAction = add("unmuteMember", tr("解除成员禁言"));
    removeMemberAction = add("removeMember", tr("移出选中成员"));
    transferGroupAction = add("transferGroup", tr("转让给选中成员"));
    menu->addSeparator();
    leaveGroupAction = add("leaveGroup", tr("退出群聊"));
    dissolveGroupAction = add("dissolveGroup", tr("解散群聊"));
    ui->manage->setMenu(menu);
    return markUnreadAction;
}

// The pinned and muted entries are wired by addOptionAction.
void GroupWindow::connectManageMenu(QAction* markUnreadAction)
{
    connect(groupSettingsAction, &QAction::triggered, this, [this] {
        const QString role = lastMemberRole(currentGroup, client.userId());
        openGroupSettings(client, this, currentGroup, role == "owner" || role == "admin");
    });
    connect(joinRequestsAction, &QAction::triggered, this, [this] { openJoinRequests(client, this, currentGroupId()); });
    connect(inviteLinkAction, &QAction::triggered, this, [this] { openGroupLink(client, this, currentGroupId()); });
    connect(markUnreadAction, &QAction::triggered, this, [this] { client.markUnread(true, currentGroupId()); });
    // toggled is also emitted by setChecked, so updateActions has to block these actions while it
    // loads the stored values; otherwise a refresh would be saved as if the user had changed the
    // tick. With no group selected nothing is stored.
    const auto toggledOption = [this](QAction* action, const QString& key) {
        connect(action, &QAction::toggled, this, [this, key](bool checked) {
            const QString gid = currentGroupId();
            if (!gid.isEmpty())
                client.setConversationOption(true, gid, key, checked);
        });
    };
    toggledOption(mentionsOnlyAction, "mentionsOnly");
    toggledOption(typingAction, "typing");
    toggledOption(readReceiptsAction, "readReceipts");
    connect(reportGroupAction, &QAction::triggered, this, [this] {
        // openReport needs a QMainWindow, so the entry does nothing when this window's parent is
        // not one.
        if (auto* mainWindow = qobject_cast<QMainWindow*>(parentWidget()))
            openReport(*mainWindow, client, "group", currentGroupId(), QString(), QString());
    });
    connect(memberProfileAction, &QAction::triggered, this, [this] {
        const QString uid = currentMemberId();
        if (!uid.isEmpty())
            openProfile(client, this, "uid:" + uid, currentGroupId(), true,
                        [window = QPointer<GroupWindow>(this)](const QString& friendUid) {
                            // The QPointer covers a call after this window is gone, and the second
                            // test covers an openPrivateChat that was not set.
                            if (window && window->openPrivateChat)
                                window->openPrivateChat(friendUid);
                        });
    });
    connect(messageMemberAction, &QAction::triggered, this, [this] { messageMember(); });
    connect(inviteMemberAction, &QAction::triggered, this, [this] { inviteFriend(); });
    connect(promoteMemberAction, &QAction::triggered, this,
            [this] { client.setGroupRole(currentGroupId(), currentMemberId(), true); });
    connect(demoteMemberAction, &QAction::triggered, this,
            [this] { client.setGroupRole(currentGroupId(), currentMemberId(), false); });
    connect(muteMemberAction, &QAction::triggered, this, [this] { muteMember(); });
    connect(unmuteMemberAction, &QAction::triggered, this,
            [this] { client.muteGroupMember(currentGroupId(), currentMemberId(), 0); });
    connect(removeMemberAction, &QAction::triggered, this, [this] { askRemoveMember(); });
    connect(transferGroupAction, &QAction::triggered, this, [this] { askTransferGroup(); });
    connect(leaveGroupAction, &QAction::triggered, this, [this] {
        confirmLeaveGroup(this, client, currentGroupId(), currentGroup.value("name").toString(), false);
    });
    connect(dissolveGroupAction, &QAction::triggered, this, [this] {
        confirmLeaveGroup(this, client, currentGroupId(), currentGroup.value("name").toString(), true);
    });
}

// The buttons above the list, the composer, both lists and the client.
void GroupWindow::connectControls()
{
    connect(ui->createGroup, &QPushButton::clicked, this, [this] { createGroup(); });
    connect(ui->joinByLink, &QPushButton::clicked, this, [this] { openJoinGroup(client, this); });
    connect(ui->invites, &QPushButton::clicked, this, [this] { showInvitations(); });
    connect(ui->mentionMember, &QToolButton::clicked, this, [this] { pickMentions(); });
    connect(ui->groupSend, &QPushButton::clicked, this, [this] { sendMessage(); });
    // The same key as the private composer's, and only while the composer has the focus.
    auto* sendShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), ui->groupEditor);
    sendShortcut->setContext(Qt::WidgetShortcut);
    connect(sendShortcut, &QShortcut::activated, this, [this] { sendMessage(); });
    ui->groupSend->setToolTip(tr("按 Ctrl+Enter 发送"));
    connect(ui->groupEditor, &QTextEdit::textChanged, this, [this] { saveDraft(); });
    // A click on the row that is already current changes no row, so itemClicked is handled
    // separately to mark the group read.
    connect(ui->groupList, &QListWidget::currentRowChanged, this, [this] { refreshGroup(); });
    connect(ui->groupList, &QListWidget::itemClicked, this, [this] { listClicked(); });
    connect(ui->memberList, &QListWidget::currentRowChanged, this, [this] { updateActions(); });
    connect(&client, &ChatClient::changed, this, [this] { refreshGroupList(); });
    // The reason stays until other text replaces it or refreshGroup clears it on a switch to
    // another group.
    connect(&client, &ChatClient::failed, this, [this](const QString& reason) { ui->groupStatus->setText(reason); });
}

// The composer's tick, the language, the chat colours, the narrow layout and
// the application's state.
void GroupWindow::installWatchers()
{
    auto* timer = new QTimer(this);
    LiveLanguage::attach(this);
    // A mute runs out by the clock, so the composer is checked every second: one that ends at
    // second 1000 is lifted at the first tick that reads 1000 or later.
    connect(timer, &QTimer::timeout, this, [this] { updateComposer(); });
    timer->start(1000);

    new ChatColors::Observer(ui->groupHistory, ui->groupEditor);
    Compact::install(*this, [this](bool shown) { conversationShown(shown); });
    // The narrow layout's tabs and back button follow the language too.
    LiveLanguage::attach(this);

    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applicationStateChanged(state); });
}

GroupWindow::~GroupWindow()
{
    // Frees just the form object; the widgets it points to are children of this window and go with
    // it.
    delete ui;
}

QString GroupWindow::currentGroupId() const
{
    return currentRowId(ui->groupList);
}

QString GroupWindow::currentMemberId() const
{
    return currentRowId(ui->memberList);
}

// Emits itemClicked by hand so that the click handlers run as well; setCurrentItem alone emits no
// click, and no row change either when the row is already current. An unknown gid returns false
// and leaves the selection as it is.
bool GroupWindow::selectGroup(const QString& gid)
{
    for (int row = 0; row < ui->groupList->count(); ++row) {
        QListWidgetItem* item = ui->groupList->item(row);
        if (item->data(Qt::UserRole) == QVariant(gid)) {
            ui->groupList->setCurrentItem(item);
            emit ui->groupList->itemClicked(item);
            return true;
        }
    }
    return false;
}

// True only if the user can be looking at this group's messages: another active window in front, a
// minimized window or a hidden history makes it false. refreshGroup depends on this before it
// marks the group read.
bool GroupWindow::isShowingGroup(const QString& gid) const
{
    return QApplication::activeWindow() == this && isVisible() && !isMinimized()
        && QGuiApplication::applicationState() == Qt::ApplicationActive && ui->groupHistory->isVisible()
        && currentGroupId() == gid;
}

// Withdraws only a mark that this window has set, so a Hide that follows a WindowDeactivate sends
// nothing a second time.
void GroupWindow::clearActive()
{
    if (!activeMarked)
        return;
    activeMarked = false;
    client.setActiveConversation(false, QString());
}

bool GroupWindow::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
        clearActive();
        break;
    // Activating the window marks the group read without looking at manualUnread, unlike
    // refreshGroup. With the history hidden nothing is reported, as the messages are not on
    // screen.
    case QEvent::WindowActivate: {
        const QString gid = currentGroupId();
        if (!ui->groupHistory->isHidden() && !gid.isEmpty()) {
            activeMarked = true;
            client.setActiveConversation(true, gid);
            client.markRead(true, gid);
        }
        break;
    }
    case QEvent::LanguageChange:
        // Texts computed here rather than captured from the form follow the new language.
        QTimer::singleShot(0, this, [this] { retranslateComputed(); });
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

// Emptying the caches makes refreshGroupList see a difference and build the rows again in the new
// language. The members need their own call, because refreshGroup finds the same currentGroup as
// before and leaves them alone.
void GroupWindow::retranslateComputed()
{
    lastGroups = QJsonArray();
    lastGroupRows = QJsonArray();
    refreshGroupList();
    refreshMembers();
    updateActions();
}

// Coming to the front goes through refreshGroup, which names the group as active again. In another
// state, or with a different window in front, the mark is withdrawn.
void GroupWindow::applicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive && isShowingGroup(currentGroupId())) {
        refreshGroup();
        return;
    }
    clearActive();
}

// Also reached from selectGroup. It marks the group read without testing manualUnread, but only
// while the window is active.
void GroupWindow::listClicked()
{
    const QString gid = currentGroupId();
    if (isActiveWindow() && !gid.isEmpty())
        client.markRead(true, gid);
}

// The hook given to Compact::install. An inactive window reports nothing here, since
// WindowActivate does so later. When the conversation is put away the client gets an empty gid,
// and activeMarked turns false so that clearActive has nothing left to withdraw.
void GroupWindow::conversationShown(bool shown)
{
    if (!isActiveWindow())
        return;
    const QString gid = currentGroupId();
    if (shown) {
        activeMarked = !gid.isEmpty();
        client.setActiveConversation(true, gid);
    } else {
        activeMarked = false;
        client.setActiveConversation(true, QString());
    }
}

void GroupWindow::refreshGroupList()
{
    // With no user id there is no account to list groups for, so the window closes.
    if (client.userId().isEmpty()) {
        QDialog::reject();
        return;
    }
    const QJsonArray invites = client.groupInvites();
    ui->invites->setText(invites.isEmpty() ? tr("邀请") : tr("邀请 (%1)").arg(invites.size()));

    const QJsonArray groups = client.groups();
    // The rows come from the conversation list and keep its order, while groups supplies the
    // avatars and the data behind currentGroup. That is why both are compared with their last
    // copies.
    QJsonArray groupRows;
    for (const QJsonValue& value : client.conversationList()) {
        if (value.toObject().value("group").toBool(false))
            groupRows.append(value);
    }
    if (groups != lastGroups || groupRows != lastGroupRows) {
        // Clearing and refilling would otherwise emit currentRowChanged and send refreshGroup
        // through an empty selection, which would drop the chosen mentions and reload the editor.
        const QSignalBlocker blocker(ui->groupList);
        const QString remembered = currentGroupId();
        ui->groupList->clear();
        QHash<QString, QString> avatars;
        for (const QJsonValue& value : groups) {
            const QJsonObject group = value.toObject();
            avatars.insert(group.value("gid").toString(),
                           group.value("policy").toObject().value("avatar").toString());
        }
        for (const QJsonValue& value : groupRows) {
            const QJsonObject row = value.toObject();
            const QString id = row.value("id").toString();
            auto* item = new QListWidgetItem(conversationSummary(row, row.value("name").toString()));
            if (avatars.contains(id)) {
                const QPixmap avatar = decodeAvatarText(avatars.value(id));
                // Text that does not decode to a picture leaves the row without an icon.
                if (!avatar.isNull())
                    item->setData(Qt::DecorationRole, avatar);
            }
            item->setData(UnreadRole, row.value("unread").toInt());
            item->setData(Qt::UserRole, id);
            ui->groupList->addItem(item);
            // The selection is found again by id because its position may have changed. If that
            // group is gone, the first row is taken after the loop.
            if (!ui->groupList->currentItem() && id == remembered)
                ui->groupList->setCurrentItem(item);
        }
        lastGroups = groups;
        lastGroupRows = groupRows;
        if (!ui->groupList->currentItem() && ui->groupList->count() > 0)
            ui->groupList->setCurrentRow(0);
    }
    // Runs even when the rows are unchanged, since messages, typing and options are read there;
    // the blocked signals also leave it to this call to show a new selection.
    refreshGroup();
}

void GroupWindow::refreshGroup()
{
    const QString gid = currentGroupId();
    // The editor is loaded only on a switch to another group, so a refresh within the same group
    // leaves typed text, mentions and the status line alone.
    if (gid != shownGroupId) {
        shownGroupId = gid;
        mentions.clear();
        {
            // Without the blocker, setPlainText would reach saveDraft, which would store the text
            // just loaded and might report typing.
            const QSignalBlocker blocker(ui->groupEditor);
            ui->groupEditor->setPlainText(
                gid.isEmpty() ? QString() : client.conversationOptions(true, gid).value("draft").toString());
        }
        ui->groupStatus->clear();
    }
    // Kept for comparison: the member list is rebuilt only if the group's data differ.
    const QJsonObject previous = currentGroup;
    currentGroup = QJsonObject();
    // A gid missing from lastGroups leaves currentGroup empty, and with it the user's role, so
    // neither writing nor managing is permitted.
    for (const QJsonValue& value : lastGroups) {
        if (value.toObject().value("gid") == QJsonValue(gid)) {
            currentGroup = value.toObject();
            break;
        }
    }
    // Provisional, like the send button below: updateComposer at the end sets both again from
    // role, mute and policy.
    ui->groupEditor->setEnabled(!gid.isEmpty());
    QString heading;
    if (!gid.isEmpty()) {
        ui->groupSend->setEnabled(!ui->groupEditor->toPlainText().trimmed().isEmpty());
        ui->manage->setEnabled(true);
        heading = currentGroup.value("name").toString();
        if (!client.typingUsers(true, gid).isEmpty())
            heading += tr(" · 正在输入…");
    } else {
        ui->groupSend->setEnabled(false);
        ui->manage->setEnabled(false);
        heading = tr("选择一个群聊");
    }
    // The name is received text; PlainText keeps any markup in it from being interpreted.
    ui->heading->setTextFormat(Qt::PlainText);
    ui->heading->setText(heading);
    if (currentGroup != previous)
        refreshMembers();

    QHash<QString, QString> names;
    for (const QJsonValue& value : currentGroup.value("members").toArray()) {
        const QJsonObject member = value.toObject();
        names.insert(member.value("uid").toString(), member.value("username").toString());
    }
    QJsonArray messages;
    if (!gid.isEmpty()) {
        for (const QJsonValue& value : client.groupMessages()) {
            if (value.toObject().value("gid").toString() == gid)
                messages.append(value);
        }
    }
    transcript->render(gid, client.userId(), messages, names);
    deferredNotice->showConversation(true, gid);

    const QJsonObject policy = currentGroup.value("policy").toObject();
    QStringList lines;
    const QString announcement = policy.value("announcement").toString();
    // simplified() turns line breaks and runs of blanks into single spaces, so the announcement
    // takes one line of the banner before it is cut to 160 characters.
    if (!announcement.isEmpty())
        lines.append(tr("公告 · %1").arg(announcement.simplified().left(160)));
    const QString pinId = policy.value("pinId").toString();
    // The pinned message is matched by sender and id together. If it is not among this group's
    // messages, or has been retracted, the banner gets no pin line.
    if (!pinId.isEmpty()) {
        const QString pinFrom = policy.value("pinFrom").toString();
        for (const QJsonValue& value : messages) {
            const QJsonObject message = value.toObject();
            if (message.value("from").toString() == pinFrom && message.value("id").toString() == pinId
                && message.value("status").toString() != "retracted") {
                lines.append(tr("置顶 · %1").arg(message.value("text").toString().simplified().left(80)));
                break;
            }
        }
    }
    const int slow = policy.value("slowSeconds").toInt();
    if (slow > 0)
        lines.append(tr("发言间隔 %1 秒").arg(slow));
    ui->groupBanner->setText(lines.join('\n'));
    bannerWrap->fit();
    // isHidden() tells the history's own state. isVisible() would be false during construction,
    // when the window is not shown yet, and would hide the banner.
    ui->groupBanner->setVisible(!ui->groupHistory->isHidden() && !lines.isEmpty());

    updateActions();
    updateComposer();

    // Only a group on screen is marked read, and one set to unread by hand is passed over;
    // otherwise the next refresh would undo the user's mark.
    if (!gid.isEmpty() && isShowingGroup(gid)) {
        activeMarked = true;
        client.setActiveConversation(true, gid);
        if (!client.conversationOptions(true, gid).value("manualUnread").toBool(false))
            client.markRead(true, gid);
    }
}

// With signals blocked the row handler does not run, so updateActions must be called afterwards,
// as refreshGroup and retranslateComputed do. The selection is kept by uid; if that member has
// left, this method selects no other.
void GroupWindow::refreshMembers()
{
    const QSignalBlocker blocker(ui->memberList);
    const QString remembered = currentMemberId();
    ui->memberList->clear();
    for (const QJsonValue& value : currentGroup.value("members").toArray()) {
        const QJsonObject member = value.toObject();
        const QString role = member.value("role").toString();
        // A role other than owner or admin is shown as an ordinary member.
        const QString roleName = role == "owner" ? QObject::tr("群主")
                                 : role == "admin" ? QObject::tr("管理员")
                                                   : QObject::tr("成员");
        const QString uid = member.value("uid").toString();
        auto* item = new QListWidgetItem(
            tr("%1 · %2").arg(member.value("username").toString(), roleName));
        item->setData(Qt::UserRole, uid);
        // updateActions reads the role back from here to decide what may be done to the selected
        // member.
        item->setData(Qt::UserRole + 1, role);
        item->setData(Qt::ToolTipRole, uid);
        ui->memberList->addItem(item);
        if (uid == remembered)
            ui->memberList->setCurrentItem(item);
    }
}

// Drops mentions that are no longer permitted, then sets the controls. It runs every second, on
// each edit and at the end of refreshGroup, so it must not change the editor's text: that would
// lead back here through saveDraft.
void GroupWindow::updateComposer()
{
    const QString self = client.userId();
    const QString role = lastMemberRole(currentGroup, self);
    const bool manager = role == "owner" || role == "admin";
    const QJsonObject policy = currentGroup.value("policy").toObject();
    QSet<QString> allowed;
    for (const QJsonValue& value : currentGroup.value("members").toArray())
        allowed.insert(value.toObject().value("uid").toString());
    // The star stands for all members. An admin who becomes a plain member while memberAll is off
    // loses a star already chosen the next time this runs.
    if (manager || policy.value("memberAll").toBool(false))
        allowed.insert("*");
    // Runs from the end because removeAt moves later entries down: with [a, b] both gone, a
    // forward loop would remove a at 0, step to 1 and miss b, now at 0.
    for (qsizetype i = mentions.size() - 1; i >= 0; --i) {
        if (!allowed.contains(mentions.at(i)))
            mentions.removeAt(i);
    }
    const qint64 until = mutedUntil(currentGroup, self);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The mute ends at its own second: with until = 1000 the user may write at 1000 but not at
    // 999. A mute binds managers too, whereas adminOnly stops only the others.
    const bool canWrite = !role.isEmpty() && until <= now && (manager || !policy.value("adminOnly").toBool(false));
    ui->groupEditor->setEnabled(canWrite);
    ui->mentionMember->setEnabled(canWrite);
    ui->mentionMember->setText(mentions.isEmpty() ? QStringLiteral("@") : tr("@ (%1)").arg(mentions.size()));
    // Tested before canWrite, so a muted user is told of the mute even in a group where only
    // admins may write.
    if (now < until) {
        ui->groupEditor->setPlaceholderText(tr("你已被禁言"));
        ui->groupSend->setEnabled(false);
    } else if (canWrite) {
        ui->groupEditor->setPlaceholderText(tr("输入群消息…"));
        ui->groupSend->setEnabled(!ui->groupEditor->toPlainText().trimmed().isEmpty());
    } else {
        ui->groupEditor->setPlaceholderText(tr("此群仅管理员可发言"));
        ui->groupSend->setEnabled(false);
    }
}

// Stores under shownGroupId, the group the text was loaded for, rather than the current row.
// Typing is reported only from a focused editor in the active window, and an emptied editor
// reports false.
void GroupWindow::saveDraft()
{
    updateComposer();
    if (shownGroupId.isEmpty())
        return;
    const QString text = ui->groupEditor->toPlainText();
    client.setConversationOption(true, shownGroupId, "draft", text);
    if (ui->groupEditor->hasFocus() && isActiveWindow())
        client.sendTyping(true, shownGroupId, !text.isEmpty());
}

// Trimming serves only the test for blank input; the text goes out as typed. If the client returns
// false, text, quote and mentions stay for another try.
void GroupWindow::sendMessage()
{
    const QString text = ui->groupEditor->toPlainText();
    if (text.trimmed().isEmpty())
        return;
    if (client.sendGroupText(currentGroupId(), text, transcript->quotedSender(), transcript->quotedMessageId(),
                             QStringList(mentions))) {
        // Clearing runs saveDraft, which empties the stored draft. The mentions are still set at
        // that moment, so updateComposer has to run again to bring down the button's count.
        ui->groupEditor->clear();
        transcript->clearQuote();
        mentions.clear();
        updateComposer();
    }
}

// Lists the members with tick boxes, leaving out the user and blocked people. OK replaces mentions
// as a whole, which is why the ticks start from the present ones; cancelling changes nothing.
void GroupWindow::pickMentions()
{
    const QString gid = currentGroupId();
    Question<QDialog> held(this);
    QDialog& dialog = *held;
    dialog.setWindowTitle(tr("提及成员"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName("mentionList");
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    QSet<QString> blocked;
    for (const QJsonValue& value : client.blocked())
        blocked.insert(value.toObject().value("uid").toString());
    bool everyone = currentGroup.value("policy").toObject().value("memberAll").toBool(false);
    const QString self = client.userId();
    for (const QJsonValue& value : currentGroup.value("members").toArray()) {
        const QJsonObject member = value.toObject();
        const QString uid = member.value("uid").toString();
        if (uid == self) {
            // The owner and admins may address everyone, whatever memberAll says.
            if (member.value("role").toString() != "member")
                everyone = true;
            continue;
        }
        if (blocked.contains(uid))
            continue;
        auto* item = new QListWidgetItem(member.value("username").toString(), list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(mentions.contains(uid) ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, uid);
    }
    if (everyone) {
        auto* item = new QListWidgetItem(tr("全体成员"), list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(mentions.contains("*") ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, QStringLiteral("*"));
    }
    // The choice belongs to the group the dialog was opened for, so it is cancelled once another
    // group is current or the account is gone.
    connect(&client, &ChatClient::changed, &dialog, [this, &dialog, gid] {
        if (currentGroupId() != gid || client.userId().isEmpty())
            dialog.reject();
    });
    // Compared once more because the selection can move without a changed signal from the client.
    if (held.exec() != QDialog::Accepted || currentGroupId() != gid)
        return;
    QStringList chosen;
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->checkState() == Qt::Checked)
            chosen.append(list->item(row)->data(Qt::UserRole).toString());
    }
    mentions = chosen;
    // Also prunes anyone who left the group while the dialog was open.
    updateComposer();
}

// Rights follow from two roles: the user's own in currentGroup, and that of the selected member as
// stored on its row. Without a selection other is false, which turns off the entries that act on a
// member.
void GroupWindow::updateActions()
{
    const QString self = client.userId();
    const QString role = lastMemberRole(currentGroup, self);
    const bool owner = role == "owner";
    const bool manager = owner || role == "admin";
    const QListWidgetItem* selected = ui->memberList->currentItem();
    const QString uid = selected ? selected->data(Qt::UserRole).toString() : QString();
    const QString memberRole = selected ? selected->data(Qt::UserRole + 1).toString() : QString();
    const bool other = selected && uid != self;
    // The owner may act on any other member, an admin only on plain members; an admin selecting
    // another admin or the owner gets false.
    const bool canModerate = other && (owner || (role == "admin" && memberRole == "member"));
    const QJsonObject policy = currentGroup.value("policy").toObject();
    // A message request is meant for strangers, so a friend or a blocked person turns the entry
    // off.
    bool known = false;
    for (const QJsonArray& people : {client.friends(), client.blocked()}) {
        for (const QJsonValue& value : people)
            known = known || value.toObject().value("uid").toString() == uid;
    }
    memberProfileAction->setEnabled(selected);
    messageMemberAction->setEnabled(other && !known);
    inviteMemberAction->setEnabled(manager || (role == "member" && policy.value("memberInvite").toBool(false)));
    joinRequestsAction->setEnabled(manager);
    inviteLinkAction->setEnabled(manager);
    muteMemberAction->setEnabled(canModerate);
    // A mute entry whose time has passed counts as no mute, so there is nothing to lift.
    unmuteMemberAction->setEnabled(canModerate && mutedUntil(currentGroup, uid) > QDateTime::currentSecsSinceEpoch());
    promoteMemberAction->setEnabled(other && owner && memberRole == "member");
    demoteMemberAction->setEnabled(other && owner && memberRole == "admin");
    transferGroupAction->setEnabled(other && owner);
    removeMemberAction->setEnabled(canModerate);
    // The owner gets the dissolve entry instead, and without a role there is no membership to
    // leave.
    leaveGroupAction->setEnabled(!role.isEmpty() && role != "owner");
    dissolveGroupAction->setEnabled(owner);

    const qsizetype applications = currentGroup.value("applications").toArray().size();
    joinRequestsAction->setText(applications == 0 ? tr("入群申请") : tr("入群申请 (%1)").arg(applications));

    const QJsonObject options = client.conversationOptions(true, currentGroupId());
    // These two listen to triggered, which setChecked does not emit, so they need no blocker; the
    // three below listen to toggled and do.
    pinnedAction->setChecked(options.value("pinned").toBool(false));
    mutedAction->setChecked(options.value("muted").toBool(false));
    for (const auto& [action, key] : {std::pair{typingAction, "typing"}, std::pair{readReceiptsAction, "readReceipts"},
                                      std::pair{mentionsOnlyAction, "mentionsOnly"}}) {
        const QSignalBlocker blocker(action);
        action->setChecked(options.value(QLatin1String(key)).toBool(false));
    }
}

QAction* GroupWindow::addOptionAction(QMenu* menu, QWidget* window, const QString& text, const QString& key)
{
    QAction* action = menu->addAction(text);
    action->setObjectName("group_" + key);
    action->setCheckable(true);
    // The tick has already flipped when triggered arrives, so isChecked() is the new value to
    // store.
    connect(action, &QAction::triggered, window, [this, action, key] {
        client.setConversationOption(true, currentGroupId(), key, action->isChecked());
    });
    return action;
}

void confirmLeaveGroup(GroupWindow* window, ChatClient& client, const QString& gid, const QString& name, bool disband)
{
    const QString title = disband ? GroupWindow::tr("解散群聊") : GroupWindow::tr("退出群聊");
    // The title doubles as the verb of the question. Both values go into one arg call, so a group
    // name that contains %1 is left as it is.
    if (!askPlain(window, title, GroupWindow::tr("确定%1「%2」？").arg(title, name)))
        return;
    if (disband)
        client.dissolveGroup(gid);
    else
        client.leaveGroup(gid);
}

void GroupWindow::askRemoveMember()
{
    // The ids are read before the question opens because a refresh can move the selection
    // meanwhile; the answer then applies to the member named in the text. askTransferGroup and
    // muteMember do the same.
    const QString gid = currentGroupId();
    const QString uid = currentMemberId();
    if (askPlain(this, tr("移出成员"), tr("将 %1 移出群聊？").arg(shownUid(client.store(), client.userId(), uid))))
        client.removeGroupMember(gid, uid);
}

void GroupWindow::askTransferGroup()
{
    const QString gid = currentGroupId();
    const QString uid = currentMemberId();
    if (askPlain(this, tr("转让群主"), tr("将群主权限转让给 %1？").arg(shownUid(client.store(), client.userId(), uid))))
        client.transferGroup(gid, uid);
}

void GroupWindow::messageMember()
{
    const QString uid = currentMemberId();
    bool accepted = false;
    const QString text = Questions::getMultiLineText(this, tr("向同群成员发消息"), tr("第一条消息将进入对方的请求箱"),
                                                     QString(), &accepted);
    // Blank text counts as cancelling. The recipient is addressed with the uid: prefix, as in the
    // call to openProfile.
    if (accepted && !text.trimmed().isEmpty())
        client.sendStranger("uid:" + uid, text);
}

void GroupWindow::muteMember()
{
    const QString gid = currentGroupId();
    const QString uid = currentMemberId();
    bool accepted = false;
    // Offers 300 seconds, five minutes, within 1 to 604800, which is 7 times 86400 or seven days.
    // 0 is out of range because it is what the unmute entry sends.
    const int seconds = Questions::getInt(this, tr("禁言成员"), tr("禁言时长（秒）"), 300, 1, 604800, 1, &accepted);
    if (accepted)
        client.muteGroupMember(gid, uid, seconds);
}

// labels and uids grow together, so the index of the chosen label gives the uid. Friends who are
// already members are left out of both.
void GroupWindow::inviteFriend()
{
    QSet<QString> members;
    for (const QJsonValue& value : currentGroup.value("members").toArray())
        members.insert(value.toObject().value("uid").toString());
    QStringList labels;
    QStringList uids;
    for (const QJsonValue& value : client.friends()) {
        const QJsonObject person = value.toObject();
        const QString uid = person.value("uid").toString();
        if (members.contains(uid))
            continue;
        labels.append(tr("%1 · %2").arg(person.value("username").toString(),
                                        shownUid(client.store(), client.userId(), person)));
        uids.append(uid);
    }
    // With nobody to offer, the status line says so and no question opens.
    if (labels.isEmpty()) {
        ui->groupStatus->setText(tr("没有可邀请的好友。"));
        return;
    }
    const QString gid = currentGroupId();
    bool accepted = false;
    const QString chosen = Questions::getItem(this, tr("邀请好友"), tr("选择好友"), labels, 0, false, &accepted);
    const qsizetype index = labels.indexOf(chosen);
    if (accepted && index >= 0)
        client.inviteToGroup(gid, uids.at(index));
}

void GroupWindow::createGroup()
{
    bool accepted = false;
    const QString name = Questions::getText(this, tr("建群"), tr("群名称"), QLineEdit::Normal, QString(), &accepted);
    // A name made of blanks counts as cancelling; blanks around a real name are cut off.
    if (accepted && !name.trimmed().isEmpty())
        client.createGroup(name.trimmed());
}

// Keeps the dialog in step with the client: fill runs once at the start and again on each change
// signal, so the list follows invitations that come or go. Accepting or declining deals with one
// invitation and closes the dialog.
void GroupWindow::showInvitations()
{
    Question<QDialog> held(this);
    QDialog& dialog = *held;
    dialog.setWindowTitle(tr("群邀请"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    auto* empty = new QLabel(tr("没有待处理的邀请。"), &dialog);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* join = buttons->addButton(tr("加入群聊"), QDialogButtonBox::ActionRole);
    join->setObjectName("acceptGroup");
    QPushButton* decline = buttons->addButton(tr("拒绝"), QDialogButtonBox::ActionRole);
    layout->addWidget(list);
    layout->addWidget(empty);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // Rebuilds the list but keeps the selected invitation by gid, or else takes the first. So
    // whenever the buttons are enabled there is a current row for them to act on; an empty list
    // gives way to the notice.
    const auto fill = [this, list, empty, join, decline] {
        const QString remembered = currentRowId(list);
        list->clear();
        for (const QJsonValue& value : client.groupInvites()) {
            const QJsonObject invite = value.toObject();
            auto* item = new QListWidgetItem(invite.value("name").toString(), list);
            const QPixmap avatar = decodeAvatarText(invite.value("policy").toObject().value("avatar").toString());
            if (!avatar.isNull())
                item->setIcon(avatar);
            item->setData(Qt::UserRole, invite.value("gid").toString());
            if (item->data(Qt::UserRole).toString() == remembered)
                list->setCurrentItem(item);
        }
        if (!list->currentItem() && list->count() > 0)
            list->setCurrentRow(0);
        const bool any = list->count() > 0;
        list->setVisible(any);
        join->setEnabled(any);
        decline->setEnabled(any);
        empty->setVisible(!any);
    };
    fill();
    // fill holds plain pointers to the dialog's widgets; with the dialog as context object the
    // connection ends when they do.
    connect(&client, &ChatClient::changed, &dialog, [this, &dialog, fill] {
        if (client.userId().isEmpty())
            dialog.reject();
        else
            fill();
    });
    connect(join, &QPushButton::clicked, &dialog, [this, &dialog, list] {
        client.acceptGroupInvite(currentRowId(list));
        dialog.accept();
    });
    connect(decline, &QPushButton::clicked, &dialog, [this, &dialog, list] {
        client.rejectGroupInvite(currentRowId(list));
        // Only closes the dialog; the call above declines the invitation, and the result of exec
        // is not used.
        dialog.reject();
    });
    held.exec();
}
