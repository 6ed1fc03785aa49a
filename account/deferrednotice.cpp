/*
 * Keeps a small stack of lines in step with the senders the client reports as held back in the
 * current conversation. A change of conversation, of language or of the held messages leads to
 * refill, which rebuilds the lines if the list differs from the one last shown. A click on a
 * line's link goes through verify, which opens the verification dialog from the event loop.
 */
#include "account/deferrednotice.h"

#include "account/opencontactverification.h"
#include "core/chatclient.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

QString deferredLineText(int count, const QString& shownUid)
{
    // The UID is filled in last, so a percent sign in it can't be taken for a placeholder.
    return DeferredNotice::tr("%1 条消息在等待你核对 %2 的新设备。").arg(count).arg(shownUid);
}

DeferredNotice::DeferredNotice(ChatClient& chatClient, QWidget* parent)
    : QFrame(parent)
    , client(chatClient)
    , lines(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("deferredNotice"));
    lines->setContentsMargins(8, 4, 8, 4);
    lines->setSpacing(2);
    hide();
    connect(&client, &ChatClient::deferredChanged, this, &DeferredNotice::refill);
}

DeferredNotice::~DeferredNotice() = default;

void DeferredNotice::showConversation(bool isGroup, const QString& conversationId)
{
    if (isGroup == group && conversationId == conversation)
        return;
    group = isGroup;
    conversation = conversationId;
    refill();
}

void DeferredNotice::changeEvent(QEvent* event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // Forgetting the last list gets refill() past its equality test; the senders are the same,
        // but their lines need the new language.
        shown = {};
        refill();
    }
}

void DeferredNotice::refill()
{
    // With no conversation the client isn't asked, and the empty list hides the notice.
    const QJsonArray senders = conversation.isEmpty() ? QJsonArray() : client.deferredSenders(group, conversation);
    // Equal lists keep their widgets, so a change elsewhere doesn't rebuild the lines or take the
    // focus from a link.
    if (senders == shown)
        return;
    shown = senders;
    // A line whose link is being followed may still be on the stack: it goes later.
    while (QLayoutItem* item = lines->takeAt(0)) {
        if (QWidget* line = item->widget()) {
            line->hide();
            line->deleteLater();
        }
        // takeAt() hands over the layout item, which doesn't own its widget, so the two are
        // disposed of separately.
        delete item;
    }
    for (const QJsonValue& value : senders) {
        const QJsonObject sender = value.toObject();
        auto* line = new QWidget(this);
        line->setObjectName(QStringLiteral("deferredLine"));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* text = new QLabel(deferredLineText(sender.value("count").toInt(), sender.value("shownUid").toString()), line);
        text->setObjectName(QStringLiteral("deferredLineText"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        // The label is rich text, so the translated words are escaped before they go into the
        // markup.
        auto* link = new QLabel(QStringLiteral("<a href=\"verify\">%1</a>").arg(tr("核对新设备").toHtmlEscaped()), line);
        link->setObjectName(QStringLiteral("deferredLineLink"));
        link->setTextFormat(Qt::RichText);
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        const QString senderUid = sender.value("uid").toString();
        connect(link, &QLabel::linkActivated, this, [this, senderUid] { verify(senderUid); });
        row->addWidget(text, 1);
        row->addWidget(link, 0, Qt::AlignTop);
        lines->addWidget(line);
    }
    setVisible(!senders.isEmpty());
}

void DeferredNotice::verify(const QString& senderUid)
{
    // Opened from the event loop, not from inside the link's click: the dialog runs its
    // own loop, in which this notice or its window may go.
    QTimer::singleShot(0, this, [client = &client, window = QPointer<QWidget>(window()), senderUid] {
        // The timer drops the call if the notice is gone by now. The window is tested separately,
        // and the captured client spares the dialog call any use of the notice.
        if (window && !client->userId().isEmpty())
            openContactVerification(client, window, senderUid);
    });
}
