/*
 * Runs the friend requests dialog over the rows the client holds. One Requests object lives for a
 * single run, and the clicks and client signals that concern the list are routed to its methods.
 * New client data or another filter tab rebuilds the list, and the selected row then decides which
 * buttons and fields show. One accept or ignore is in flight at a time: decidingId disables both
 * buttons until the client reports a result or a failure. The dialog hands back chatPeer, which is
 * read after exec() returns.
 */
#include "social/openfriendrequests.h"

#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "social/friendcenter.h"
#include "social/openfriendfinder.h"
#include "social/openprofile.h"
#include "social/requestdelegate.h"

#include "ui_friendrequests.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QJsonArray>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>

namespace {

// Looks up the name of the group in sourceGroup among the client's groups. A group that is not
// found, or whose name is empty, falls back to the general group text, and a missing or unknown
// source falls through to the last line.
QString sourceText(ChatClient& client, const QJsonObject& row)
{
    const QString source = row.value("source").toString();
    if (source == QLatin1String("group")) {
        for (const QJsonValue& value : client.groups()) {
            const QJsonObject group = value.toObject();
            if (group.value("gid").toString() == row.value("sourceGroup").toString()
                && !group.value("name").toString().isEmpty())
                return FriendCenter::tr("群聊 · %1").arg(group.value("name").toString());
        }
        return FriendCenter::tr("共同群聊");
    }
    if (source == QLatin1String("share"))
        return FriendCenter::tr("好友链接或二维码");
    if (source == QLatin1String("nearby"))
        return FriendCenter::tr("附近分享");
    if (source == QLatin1String("search"))
        return FriendCenter::tr("账号查找");
    return FriendCenter::tr("来源未记录");
}

// What one run of the dialog keeps.
struct Requests {
    ChatClient& client;
    QDialog& dialog;
    Ui_FriendRequests& ui;
    QAction* viewNote = nullptr;

    // The rows and tab the list was last built from; refreshRequestList() compares against them to
    // skip a rebuild.
    QJsonArray shownRows{};
    // No tab has index -1, so the first refresh cannot take the shortcut and builds the list.
    int shownFilter = -1;
    // Outlives a rebuild of the list, so the same request can be found and selected again among
    // the new items.
    QString selectedId{};
    // The request whose answer is still awaited; empty when no decision is in flight.
    QString decidingId{};
    QString chatPeer{};

    // Reads the row stored with the current item. Without a current item the result is an empty
    // object, so callers test its id, uid or rank instead of a null pointer.
    QJsonObject selectedRow() const
    {
        const QListWidgetItem* item = ui.requestList->currentItem();
        return item ? item->data(Qt::UserRole + 1).toJsonObject() : QJsonObject();
    }

    // Rebuilds the list from the client's rows: filter by tab, sort, create the items, then
    // restore the selection. It runs on every change the client signals, so unchanged rows under
    // an unchanged tab keep their items.
    void refreshRequestList()
    {
        const QJsonArray rows = client.friendActivityRows();
        const int tab = ui.filter->currentIndex();
        // Even with the same rows the details are refreshed, because they also depend on
        // decidingId and the client's friend entries. After a decision, decided() relies on this
        // to enable the buttons again.
        if (rows == shownRows && tab == shownFilter) {
            showSelectedRequest();
            return;
        }
        shownRows = rows;
        shownFilter = tab;

        QList<QJsonObject> kept;
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            const QString direction = row.value("direction").toString();
            // Tab 1 keeps incoming requests, tab 2 outgoing ones, and tab 0 lets both through.
            if ((tab == 1 && direction != QLatin1String("in")) || (tab == 2 && direction != QLatin1String("out")))
                continue;
            kept.append(row);
        }
        // The sort is stable, so requests of equal rank and equal time keep the order the client
        // gave them.
        std::stable_sort(kept.begin(), kept.end(), requestBefore);

        // clear() and setCurrentItem() would emit currentRowChanged and run showSelectedRequest()
        // on a half-built list. That could replace selectedId before its item is added again. The
        // block lasts to the end of the method, hence the explicit call there.
        const QSignalBlocker blocker(ui.requestList);
        ui.requestList->clear();
        for (const QJsonObject& row : kept) {
            const QJsonObject peer = row.value("peer").toObject();
            const QString status = requestStatusText(row);
            QStringList lines{friendDisplayName(peer) + QStringLiteral("  ·  ") + status};
            // simplified() folds line breaks into spaces, so the note takes a single line of the
            // item's text, which is joined with line breaks.
            const QString note = row.value("note").toString().simplified();
            if (!note.isEmpty())
                lines.append(note);
            QString meta = row.value("direction").toString() == QLatin1String("in") ? FriendCenter::tr("收到")
                                                                                     : FriendCenter::tr("发出");
            meta += QStringLiteral(" · ") + sourceText(client, row);
            const qint64 created = row.value("created").toInteger();
            // A missing time reads as 0 and leaves the date out, rather than showing the first day
            // of 1970.
            if (created > 0)
                meta += QStringLiteral(" · ")
                    + QLocale().toString(QDateTime::fromSecsSinceEpoch(created).toLocalTime(), QLocale::ShortFormat);
            lines.append(meta);

            auto* item = new QListWidgetItem(QIcon(peerAvatar(client, peer)), lines.join('\n'), ui.requestList);
            item->setData(Qt::UserRole, row.value("id").toString());
            // This is the role selectedRow() reads; the actions work on this copy of the row, not
            // on the item's text.
            item->setData(Qt::UserRole + 1, row);
            item->setData(Qt::UserRole + 2, meta);
            item->setData(Qt::UserRole + 3, status);
            // The list elides long lines on the right, so the tooltip carries the full text.
            item->setData(Qt::ToolTipRole, item->text());
            if (row.value("id").toString() == selectedId)
                ui.requestList->setCurrentItem(item);
        }
        // The earlier selection is gone or hidden by the filter: the first row takes over, and
        // showSelectedRequest() then adopts its id.
        if (!ui.requestList->currentItem() && ui.requestList->count() > 0)
            ui.requestList->setCurrentRow(0);
        const bool any = ui.requestList->count() > 0;
        ui.empty->setVisible(!any);
        ui.requestList->setVisible(any);
        showSelectedRequest();
    }

    // Brings the details and buttons in line with the current item and decidingId. With no item
    // the row is empty, every id test fails and the request's controls are hidden.
    void showSelectedRequest()
    {
        const QJsonObject request = selectedRow();
        const QString id = request.value("id").toString();
        // A typed remark and a shown error belong to one request, so they are dropped only when
        // another is selected. A rebuild that selects the same id again leaves them alone.
        if (!id.isEmpty() && id != selectedId) {
            ui.remark->clear();
            ui.feedback->hide();
            selectedId = id;
        }
        const QJsonObject peer = request.value("peer").toObject();
        ui.selectedIdentity->setVisible(!id.isEmpty());
        ui.selectedIdentity->setText(FriendCenter::tr("@%1 · UID %2")
                                         .arg(peer.value("username").toString(),
                                              shownUid(client.store(), client.userId(), peer)));
        ui.selectedIdentity->setAccessibleName(FriendCenter::tr("所选账号身份"));
        viewNote->setEnabled(!request.value("note").toString().isEmpty());
        // Only an incoming request that is still pending can be answered, so the remark and both
        // answer buttons are hidden for the others.
        const bool waiting = requestRank(request);
        ui.remark->setVisible(waiting);
        ui.ignore->setVisible(waiting);
        ui.acceptRequest->setVisible(waiting);
        // The lock covers the whole dialog: while request A is being decided, selecting B does not
        // enable the buttons either.
        ui.ignore->setEnabled(decidingId.isEmpty());
        ui.acceptRequest->setEnabled(decidingId.isEmpty());
        ui.profile->setVisible(!id.isEmpty());
        ui.more->setVisible(!id.isEmpty());
        const QString peerUid = peer.value("uid").toString();
        // An accepted request alone is not enough: the client must also have a friend entry for
        // the peer now.
        ui.chat->setVisible(!id.isEmpty() && request.value("status").toString() == QLatin1String("accepted")
                            && !peerUid.isEmpty() && !client.friendEntry(peerUid).isEmpty());
    }

    // Starts a decision and returns at once; decided() or failure() ends it later through the
    // client's signals. It does nothing without an answerable selection or while another decision
    // is in flight.
    void decideRequest(bool accept)
    {
        const QJsonObject request = selectedRow();
        if (!requestRank(request) || !decidingId.isEmpty())
            return;
        // decidingId is set before the redraw, which disables the buttons by it, and before the
        // call, so that a reply arriving during the call already finds it.
        decidingId = request.value("id").toString();
        showSelectedRequest();
        // The remark goes along only with an acceptance; ignoring sends an empty text.
        client.decideFriendRequest(decidingId, accept, accept ? ui.remark->text() : QString());
    }

    // Ends the decision in flight. Any status other than the two outcomes of a decision leaves the
    // lock in place.
    void decided(const QString& status)
    {
        if (status != QLatin1String("accepted") && status != QLatin1String("ignored"))
            return;
        decidingId.clear();
        refreshRequestList();
    }

    // The signal carries a reason but no request id, so a failure counts for this dialog only
    // while a decision is awaited.
    void failure(const QString& reason)
    {
        if (decidingId.isEmpty())
            return;
        decidingId.clear();
        // The redraw comes first, since it hides the feedback line when the selection has changed;
        // the reason is shown after it.
        showSelectedRequest();
        ui.feedback->setText(reason);
        ui.feedback->show();
    }

    // An empty user id means no account is signed in, and the dialog closes without a result.
    void accountChanged()
    {
        if (client.userId().isEmpty())
            dialog.reject();
        else
            refreshRequestList();
    }

    void showProfile()
    {
        const QString uid = selectedRow().value("peer").toObject().value("uid").toString();
        if (!uid.isEmpty())
            openProfile(client, &dialog, "uid:" + uid, QString(), false);
    }

    void showNote()
    {
        Question<QMessageBox> box(QMessageBox::Information, FriendCenter::tr("验证消息"),
                                  selectedRow().value("note").toString(), QMessageBox::Close, &dialog);
        // The note was written by the other user, so it is shown literally and never read as rich
        // text.
        box->setTextFormat(Qt::PlainText);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        box.exec();
    }

    void copyUid()
    {
        const QString uid = shownUid(client.store(), client.userId(), selectedRow().value("peer").toObject());
        if (!uid.isEmpty())
            QApplication::clipboard()->setText(uid);
    }

    void blockRequestPeer()
    {
        // The peer is copied before the question opens. The list may be rebuilt while the box is
        // up, yet the answer still applies to the user named in it.
        const QJsonObject peer = selectedRow().value("peer").toObject();
        const QString uid = peer.value("uid").toString();
        // A row without a uid, or one that names the user's own account, cannot be blocked.
        if (uid.isEmpty() || uid == client.userId())
            return;
        Question<QMessageBox> box(QMessageBox::Question, FriendCenter::tr("加入黑名单"),
                                  FriendCenter::tr("将 @%1（UID %2）加入黑名单？对方将无法再给你发来好友申请或私聊。")
                                      .arg(peer.value("username").toString(),
                                           shownUid(client.store(), client.userId(), peer)),
                                  QMessageBox::Yes | QMessageBox::Cancel, &dialog);
        box->setTextFormat(Qt::PlainText);
        // Enter falls on Cancel, so blocking takes a deliberate choice.
        box->setDefaultButton(QMessageBox::Cancel);
        if (box.exec() == QMessageBox::Yes)
            client.blockUser("uid:" + uid);
    }

    // Stores the peer before closing; closing the dialog any other way leaves chatPeer empty.
    void startChat()
    {
        chatPeer = selectedRow().value("peer").toObject().value("uid").toString();
        dialog.accept();
    }
};

} // namespace

bool requestRank(const QJsonObject& row)
{
    return row.value("direction").toString() == QLatin1String("in")
        && row.value("status").toString() == QLatin1String("pending");
}

bool requestBefore(const QJsonObject& a, const QJsonObject& b)
{
    // Rank is compared before time: an incoming pending request updated at 100 comes before an
    // outgoing one updated at 500. With equal ranks the larger time comes first.
    const bool rankA = requestRank(a);
    if (rankA != requestRank(b))
        return rankA;
    return a.value("updated").toInteger() > b.value("updated").toInteger();
}

QString requestStatusText(const QJsonObject& row)
{
    const QString status = row.value("status").toString();
    if (status == QLatin1String("accepted"))
        return FriendCenter::tr("已同意");
    if (status == QLatin1String("ignored"))
        return FriendCenter::tr("已忽略");
    // Any status but the two above counts as open, and the direction tells who is being waited
    // for.
    return row.value("direction").toString() == QLatin1String("in") ? FriendCenter::tr("待处理")
                                                                   : FriendCenter::tr("等待验证");
}

QString openFriendRequests(ChatClient& client, QWidget* parent)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    Ui_FriendRequests ui;
    ui.setupUi(&dialog);
    ui.profile->setFlat(true);
    ui.more->setAutoRaise(true);
    ui.acceptRequest->setDefault(true);
    ui.ignore->setAutoDefault(false);
    ui.close->setAutoDefault(false);
    ui.requestList->setFrameShape(QFrame::NoFrame);
    sizeFriendDialog(&dialog, parent);
    applyHeadingFont(ui.heading);
    // With autoDefault off for every button, moving the focus cannot make another one the default,
    // so acceptRequest stays the button Enter triggers.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        button->setAutoDefault(false);

    ui.filter->setExpanding(true);
    // refreshRequestList() tests these tabs by index, so their order is fixed. They are added
    // before currentChanged is connected, so adding them triggers no refresh.
    ui.filter->addTab(FriendCenter::tr("全部"));
    ui.filter->addTab(FriendCenter::tr("收到的"));
    ui.filter->addTab(FriendCenter::tr("发出的"));

    ui.requestList->setIconSize(QSize(44, 44));
    ui.requestList->setSpacing(2);
    ui.requestList->setItemDelegate(new RequestDelegate(ui.requestList));
    ui.requestList->setTextElideMode(Qt::ElideRight);
    ui.feedback->hide();

    auto* menu = new QMenu(&dialog);
    QAction* viewNote = menu->addAction(FriendCenter::tr("查看验证消息"));
    QAction* copy = menu->addAction(FriendCenter::tr("复制 UID"));
    menu->addSeparator();
    QAction* block = menu->addAction(FriendCenter::tr("加入黑名单…"));
    ui.more->setMenu(menu);

    Requests requests{client, dialog, ui, viewNote};
    QObject::connect(&client, &ChatClient::changed, &dialog, [&requests] { requests.accountChanged(); });
    QObject::connect(&client, &ChatClient::friendRequestResult, &dialog,
                     [&requests](const QString& status, const QString&) { requests.decided(status); });
    QObject::connect(&client, &ChatClient::failed, &dialog, [&requests](const QString& reason) { requests.failure(reason); });
    QObject::connect(ui.find, &QPushButton::clicked, &dialog, [&client, &dialog] {
        openFriendFinder(client, &dialog, QString(), QStringLiteral("search"), QString(), QString());
    });
    QObject::connect(ui.profile, &QPushButton::clicked, &dialog, [&requests] { requests.showProfile(); });
    QObject::connect(viewNote, &QAction::triggered, &dialog, [&requests] { requests.showNote(); });
    QObject::connect(copy, &QAction::triggered, &dialog, [&requests] { requests.copyUid(); });
    QObject::connect(block, &QAction::triggered, &dialog, [&requests] { requests.blockRequestPeer(); });
    QObject::connect(ui.filter, &QTabBar::currentChanged, &dialog, [&requests] { requests.refreshRequestList(); });
    QObject::connect(ui.requestList, &QListWidget::currentRowChanged, &dialog, [&requests] { requests.showSelectedRequest(); });
    QObject::connect(ui.ignore, &QPushButton::clicked, &dialog, [&requests] { requests.decideRequest(false); });
    QObject::connect(ui.acceptRequest, &QPushButton::clicked, &dialog, [&requests] { requests.decideRequest(true); });
    QObject::connect(ui.chat, &QPushButton::clicked, &dialog, [&requests] { requests.startChat(); });
    QObject::connect(ui.close, &QPushButton::clicked, &dialog, &QDialog::reject);

    // The first fill has to be explicit, as no signal has reached the handlers yet.
    requests.refreshRequestList();
    held.exec();
    return requests.chatPeer;
}
