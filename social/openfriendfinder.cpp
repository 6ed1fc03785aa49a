/*
 * Runs the modal dialog that finds an account and sends it a friend request, and holds small
 * helpers for friend dialogs. A lookup sends either a friend link, which is first resolved to a
 * UID, or a plain identity to the client. Answers return as client signals, and Finder matches
 * them against what it is waiting for before touching the widgets. A matching card fills the view
 * and, if there is no relationship yet, offers the request form, whose result then settles the
 * dialog. Editing the search text drops all of this state.
 */
#include "social/openfriendfinder.h"

#include "conversation_view/avatarimage.h"
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "social/friendcenter.h"
#include "social/openprofile.h"

#include "ui_findfriend.h"

#include <QDialog>
#include <QHash>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace {

// An unlisted relationship gives an empty string, which leaves the feedback line blank.
QString relationshipText(const QString& relationship)
{
    if (relationship == QLatin1String("self"))
        return FriendCenter::tr("这是你自己的账号");
    if (relationship == QLatin1String("friend"))
        return FriendCenter::tr("你们已经是好友");
    if (relationship == QLatin1String("outgoing"))
        return FriendCenter::tr("申请已发送，等待对方验证");
    if (relationship == QLatin1String("incoming"))
        return FriendCenter::tr("对方已发来申请，可在「新朋友」中处理");
    if (relationship == QLatin1String("blocked"))
        return FriendCenter::tr("已加入黑名单");
    if (relationship == QLatin1String("none"))
        return FriendCenter::tr("对方将看到你的验证消息。");
    return QString();
}

// The client emits every window's cards: this one must answer the identity we asked for,
// where publicUid is the UID the card shows.
bool cardAnswers(const QString& pending, const QJsonObject& card, const QString& publicUid)
{
    // A card without a uid, or one arriving while no lookup is pending, is rejected here, so empty
    // strings can't match each other below.
    const QString uid = card.value("uid").toString();
    if (pending.isEmpty() || uid.isEmpty())
        return false;
    const QString username = card.value("username").toString();
    // The query may be a bare UID, internal or public, or carry a prefix. For a card with uid 42
    // and username Alice, "42", "uid:42", "@Alice" and "alice" all match.
    return pending == uid || pending == "uid:" + uid || pending == publicUid || pending == "uid:" + publicUid
        || pending == "@" + username || pending.compare(username, Qt::CaseInsensitive) == 0
        || pending.compare("username:" + username, Qt::CaseInsensitive) == 0;
}

// What one run of the dialog keeps.
struct Finder {
    // The struct is initialised as an aggregate, so the order of these first six members must stay
    // that of the initialiser in openFriendFinder.
    ChatClient& client;
    QDialog& dialog;
    Ui_FindFriend& ui;
    const QString query;
    const QString source;
    const QString sourceGroup;

    QJsonObject shownCard{};
    // The trimmed text of the current lookup; empty means none was started since the last edit.
    QString lookupQuery{};
    // The identity a card must answer. For a link it stays empty until the preview supplies the
    // uid.
    QString pendingLookup{};
    QString pendingLink{};
    bool sending = false;

    // Returns state and widgets to the point before a lookup. Clearing the pending values makes
    // late answers to the earlier query fail their checks.
    void resetLookup()
    {
        shownCard = {};
        lookupQuery.clear();
        pendingLookup.clear();
        pendingLink.clear();
        sending = false;
        ui.identityCard->hide();
        ui.feedback->clear();
        ui.viewProfile->hide();
        ui.noteLabel->hide();
        ui.friendNote->hide();
        ui.submitFriend->hide();
        ui.submitFriend->setEnabled(false);
        ui.findAccount->setEnabled(!ui.friendSearch->text().trimmed().isEmpty());
    }

    // The pending value is set before the client is called, so an answer emitted during the call
    // would still be recognised. Text containing "://" counts as a link, anything else as an
    // identity.
    void runLookup()
    {
        resetLookup();
        lookupQuery = ui.friendSearch->text().trimmed();
        if (lookupQuery.isEmpty())
            return;
        ui.feedback->setText(FriendCenter::tr("正在查找…"));
        ui.findAccount->setEnabled(false);
        if (lookupQuery.contains(QLatin1String("://"))) {
            pendingLink = lookupQuery;
            client.previewFriendLink(lookupQuery);
        } else {
            pendingLookup = lookupQuery;
            client.findFriend(lookupQuery);
        }
    }

    // Second step of a link lookup: the uri must be the link still pending, then the uid is looked
    // up like a typed one. pendingLink is kept, because the request is later sent with the link
    // itself.
    void linkPreviewed(const QString& uri, const QString& uid)
    {
        if (uri != pendingLink || uid.isEmpty())
            return;
        pendingLookup = uid;
        client.findFriend("uid:" + uid);
    }

    // pendingLookup is not cleared, so a later card for the same account refreshes the view.
    void showLookupCard(const QJsonObject& card)
    {
        const QString publicUid = shownUid(client.store(), client.userId(), card);
        if (!cardAnswers(pendingLookup, card, publicUid))
            return;
        shownCard = card;
        ui.identityCard->show();
        ui.viewProfile->show();
        ui.findAccount->setEnabled(true);
        ui.displayName->setText(friendDisplayName(card));
        ui.identity->setText(FriendCenter::tr("@%1 · UID %2").arg(card.value("username").toString(), publicUid));
        ui.portrait->setPixmap(peerAvatar(client, card));
        const QString relationship = card.value("relationship").toString();
        ui.feedback->setText(relationshipText(relationship));
        const bool offered = relationship == QLatin1String("none");
        ui.noteLabel->setVisible(offered);
        ui.friendNote->setVisible(offered);
        ui.submitFriend->setVisible(offered);
        // A card refreshed while a request is in flight must not re-enable the button.
        ui.submitFriend->setEnabled(offered && !sending);
    }

    void submitLookupRequest()
    {
        if (shownCard.value("relationship").toString() != QLatin1String("none") || sending)
            return;
        sending = true;
        ui.submitFriend->setEnabled(false);
        // An edit would run resetLookup, which clears sending and shownCard, and the reply would
        // then be ignored by requestAnswered.
        ui.friendSearch->setReadOnly(true);
        ui.findAccount->setEnabled(false);
        ui.feedback->setText(FriendCenter::tr("正在发送申请…"));
        // A source handed in by the caller holds only for the query it came with.
        const bool original = lookupQuery == query;
        // If the dialog opened with "alice" from "group", sending for "alice" reports "group" with
        // sourceGroup as context. After the user looks up "bob" instead, it reports "search" with
        // an empty context. Links report "nearby" or "share" in the same way, with the link as
        // context.
        QString chosen;
        if (!pendingLink.isEmpty())
            chosen = original && source == QLatin1String("nearby") ? QStringLiteral("nearby") : QStringLiteral("share");
        else
            chosen = original && source == QLatin1String("group") ? QStringLiteral("group") : QStringLiteral("search");
        QString context;
        if (!pendingLink.isEmpty())
            context = pendingLink;
        else if (chosen == QLatin1String("group"))
            context = sourceGroup;
        const QString target = pendingLink.isEmpty() ? "uid:" + shownCard.value("uid").toString() : pendingLink;
        client.submitFriendRequest(target, ui.friendNote->text(), chosen, context);
    }

    void requestAnswered(const QString& status, const QString& peer)
    {
        // Results carry the peer's uid, so one for a different account is left alone.
        if (!sending || peer != shownCard.value("uid").toString())
            return;
        sending = false;
        ui.friendSearch->setReadOnly(false);
        ui.findAccount->setEnabled(true);
        // These three statuses mean no further request is needed, so the form is hidden.
        const bool settled = status == QLatin1String("sent") || status == QLatin1String("already_pending")
            || status == QLatin1String("already_friends");
        if (!settled)
            return;
        ui.noteLabel->hide();
        ui.friendNote->hide();
        ui.submitFriend->hide();
        ui.submitFriend->setEnabled(false);
        ui.feedback->setText(status == QLatin1String("already_friends") ? FriendCenter::tr("你们已经是好友")
                                                                         : FriendCenter::tr("申请已发送，等待对方验证"));
    }

    // The client reports every failure, also those of polls and of other windows: the
    // reason is shown, but the wait goes on, so the card or result that still comes
    // completes it and no second request starts meanwhile.
    void failure(const QString& reason)
    {
        // A disabled find button marks a lookup in progress. With no lookup started, or with the
        // button enabled and nothing being sent, the failure belongs to something else and is not
        // shown.
        if (lookupQuery.isEmpty() || (!sending && ui.findAccount->isEnabled()))
            return;
        ui.feedback->setText(reason);
        ui.friendSearch->setReadOnly(false);
        ui.findAccount->setEnabled(true);
    }

    // Signing out closes the dialog. Otherwise the portrait is drawn again, since the avatar bytes
    // may have arrived since the card was shown.
    void accountChanged()
    {
        if (client.userId().isEmpty()) {
            dialog.reject();
            return;
        }
        if (!shownCard.isEmpty())
            ui.portrait->setPixmap(peerAvatar(client, shownCard));
    }

    void showProfile()
    {
        if (!shownCard.isEmpty())
            openProfile(client, &dialog, "uid:" + shownCard.value("uid").toString(), QString(), false);
    }
};

} // namespace

// Finder and ui live on this stack frame and the handlers capture finder by reference, which works
// because exec() keeps the frame alive while the dialog runs.
void openFriendFinder(ChatClient& client, QWidget* parent, const QString& query, const QString& source,
                      const QString& sourceGroup, const QString& note)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    Ui_FindFriend ui;
    ui.setupUi(&dialog);
    sizeFriendDialog(&dialog, parent);
    applyHeadingFont(ui.heading);

    QFont nameFont = ui.displayName->font();
    nameFont.setWeight(QFont::Bold);
    ui.displayName->setFont(nameFont);
    ui.portrait->setFixedSize(48, 48);
    ui.portrait->setScaledContents(true);
    ui.identityRow->setContentsMargins(0, 4, 0, 4);
    ui.friendSearch->setText(query);
    ui.friendNote->setText(note);
    // Push buttons in a QDialog are auto-default, so Enter in the search field would also click
    // one of them. With that off, Enter just runs the lookup.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        button->setAutoDefault(false);

    Finder finder{client, dialog, ui, query, source, sourceGroup};
    QObject::connect(&client, &ChatClient::friendLinkPreview, &dialog,
                     [&finder](const QString& uri, const QString& uid, const QString&) { finder.linkPreviewed(uri, uid); });
    QObject::connect(&client, &ChatClient::friendFound, &dialog,
                     [&finder](const QJsonObject& card) { finder.showLookupCard(card); });
    QObject::connect(ui.submitFriend, &QPushButton::clicked, &dialog, [&finder] { finder.submitLookupRequest(); });
    QObject::connect(&client, &ChatClient::friendRequestResult, &dialog,
                     [&finder](const QString& status, const QString& peer) { finder.requestAnswered(status, peer); });
    QObject::connect(&client, &ChatClient::failed, &dialog, [&finder](const QString& reason) { finder.failure(reason); });
    QObject::connect(&client, &ChatClient::changed, &dialog, [&finder] { finder.accountChanged(); });
    QObject::connect(ui.viewProfile, &QPushButton::clicked, &dialog, [&finder] { finder.showProfile(); });
    // Connected after the initial setText, so filling in the query does not trigger it; the
    // explicit resetLookup below sets the starting state.
    QObject::connect(ui.friendSearch, &QLineEdit::textChanged, &dialog, [&finder] { finder.resetLookup(); });
    QObject::connect(ui.friendSearch, &QLineEdit::returnPressed, &dialog, [&finder] { finder.runLookup(); });
    QObject::connect(ui.findAccount, &QPushButton::clicked, &dialog, [&finder] { finder.runLookup(); });
    QObject::connect(ui.close, &QPushButton::clicked, &dialog, &QDialog::reject);

    finder.resetLookup();
    // The zero timer fires once exec() has started its event loop, so the lookup begins with the
    // dialog already running.
    if (!query.isEmpty())
        QTimer::singleShot(0, &dialog, [&finder] { finder.runLookup(); });
    held.exec();
}

void sizeFriendDialog(QWidget* dialog, QWidget* parent)
{
    const QScreen* screen = dialog->screen();
    // Without a screen the dialog's own size is the limit, so the first resize changes nothing.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, dialog->width(), dialog->height());
    dialog->resize(qMin(dialog->width(), available.width()), qMin(dialog->height(), available.height()));
    if (!parent)
        return;
    const QWidget* window = parent->window();
    // A 400 by 700 main window gives the dialog 400 by 700, cut to the available screen area; a
    // window 600 or wider leaves the size set above.
    if (window->width() <= 599)
        dialog->resize(qMin(window->width(), available.width()), qMin(window->height(), available.height()));
}

void applyHeadingFont(QWidget* label)
{
    QFont font = label->font();
    font.setWeight(QFont::Bold);
    const qreal size = font.pointSizeF();
    // pointSizeF() is -1 for a font sized in pixels, so a fixed 19 points is used then. A 10 point
    // font becomes 13.5.
    font.setPointSizeF(size > 0 ? size * 1.35 : 19);
    label->setFont(font);
}

QString friendDisplayName(const QJsonObject& contact)
{
    const QString nickname = contact.value("nickname").toString();
    return nickname.isEmpty() ? contact.value("username").toString() : nickname;
}

QPixmap peerAvatar(ChatClient& client, const QJsonObject& contact)
{
    const QString uid = contact.value("uid").toString();
    // The mask gives a colour index from 0 to 3. The explicit seed 0 keeps an account's colour
    // independent of Qt's per-process random hash seed.
    const uint colour = qHash(QStringView(uid), 0) & 3u;
    return QPixmap::fromImage(renderAvatar(friendDisplayName(contact), client.avatarBytes(uid), colour));
}
