/*
 * Picks which live sign-in request gets the single card, and when it may appear. Client signals
 * lead to refresh, which updates the open card, closes it when its request has ended, or opens one
 * for the first request the user hasn't dismissed. Signed in, requests come from the account's
 * list; signed out, from this device's own pending login, and the card's mode follows the same
 * test. When several requests wait, showInbox offers a list whose rows lead back to showRequest.
 */
#include "account/authorizationcontroller.h"

#include "account/authorizationcard.h"
#include "account/devicelabels.h"
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/livelanguage.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString endedSignInMessage(const QString& status)
{
    if (status == QLatin1String("approved"))
        return QObject::tr("登录已批准。");
    if (status == QLatin1String("rejected"))
        return QObject::tr("登录申请已被拒绝。");
    if (status == QLatin1String("cancelled"))
        return QObject::tr("登录申请已取消。");
    if (status == QLatin1String("expired"))
        return QObject::tr("登录申请已过期，请重新申请。");
    if (status == QLatin1String("revoked"))
        return QObject::tr("设备授权已撤销。");
    // A request that is still pending, or a status not listed above, gives no message.
    return {};
}

bool inBackground()
{
    const Qt::ApplicationState state = QGuiApplication::applicationState();
    return state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden;
}

} // namespace

AuthorizationController::AuthorizationController(ChatClient* chatClient, QMainWindow* mainWindow)
    : QObject(mainWindow)
    , client(chatClient)
    , window(mainWindow)
{
    connect(client, &ChatClient::loginRequestsChanged, this, &AuthorizationController::refresh);
    connect(client, &ChatClient::pendingLoginChanged, this, &AuthorizationController::announceEndedSignIn);
    connect(client, &ChatClient::changed, this, &AuthorizationController::accountChanged);
    // Offers are matched by request id, so one prepared for an earlier card isn't put on the
    // current one.
    connect(client, &ChatClient::pairingTransferReady, this, [this](const QString& requestId, const QString& uri) {
        if (card && card->requestId() == requestId)
            card->setOffer(uri);
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            &AuthorizationController::applicationStateChanged);
}

AuthorizationController::~AuthorizationController() = default;

QJsonArray AuthorizationController::candidates() const
{
    if (!client->userId().isEmpty())
        return client->pendingLoginRequests();
    // The object may carry no request id; isLiveRequest then filters it out.
    return QJsonArray{client->pendingLogin()};
}

QJsonArray AuthorizationController::liveList() const
{
    QJsonArray live;
    for (const QJsonValue& entry : candidates()) {
        if (isLiveRequest(entry.toObject()))
            live.append(entry);
    }
    return live;
}

int AuthorizationController::currentMode() const
{
    return client->userId().isEmpty() ? AuthorizationCard::Requester : AuthorizationCard::Approver;
}

void AuthorizationController::refresh()
{
    const QJsonArray live = liveList();
    QSet<QString> ids;
    for (const QJsonValue& entry : live)
        ids.insert(requestIdOf(entry.toObject()));
    // Ids that are no longer live are forgotten here, which keeps the set from growing with ended
    // requests.
    dismissed.intersect(ids);

    // A card whose request still lives is updated in place, and no other request pushes it aside.
    if (card) {
        for (const QJsonValue& entry : live) {
            if (requestIdOf(entry.toObject()) == card->requestId()) {
                card->setRequest(entry.toObject());
                return;
            }
        }
        closeCard();
    }
    if (inBackground() || !window->isVisible())
        return;
    // With several requests waiting, the choice stays with the user who has the inbox open.
    if (inbox && inbox->isVisible() && live.size() > 1)
        return;
    for (const QJsonValue& entry : live) {
        const QJsonObject request = entry.toObject();
        if (!dismissed.contains(requestIdOf(request))) {
            showCard(request, currentMode());
            return;
        }
    }
}

void AuthorizationController::showCard(const QJsonObject& request, int mode)
{
    if (card && card->requestId() == requestIdOf(request)) {
        card->show();
        card->raise();
        return;
    }
    closeCard();
    if (inbox)
        inbox->close();
    card = new AuthorizationCard(client, window, mode, request);
    // The handler compares against this particular card, so a late signal from a replaced one
    // can't clear its successor.
    AuthorizationCard* shown = card;
    connect(shown, &AuthorizationCard::userClosed, this, [this, shown](const QString& id) {
        if (card == shown)
            cardClosed(id);
    });
    // Narrow windows get a card that fits inside them.
    if (window->width() <= 599)
        shown->resize(qMin(520, window->width()), qMin(760, window->height()));
    shown->show();
    shown->startNearby();
}

void AuthorizationController::closeCard()
{
    // The pointer is cleared first: close() can lead to userClosed, and with card already null the
    // handler doesn't count this as a dismissal by the user.
    AuthorizationCard* open = card;
    card = nullptr;
    if (open)
        open->close();
}

void AuthorizationController::cardClosed(const QString& id)
{
    dismissed.insert(id);
    card = nullptr;
    // This runs inside the card's done(), so the search for the next request waits until control
    // is back in the event loop.
    QTimer::singleShot(0, this, &AuthorizationController::refresh);
}

bool AuthorizationController::showRequest(const QString& requestId)
{
    for (const QJsonValue& entry : candidates()) {
        const QJsonObject request = entry.toObject();
        // An empty id accepts the first live request.
        if (!isLiveRequest(request) || (!requestId.isEmpty() && requestIdOf(request) != requestId))
            continue;
        // Asking for a request explicitly overrides an earlier dismissal.
        dismissed.remove(requestIdOf(request));
        showCard(request, currentMode());
        return true;
    }
    return false;
}

void AuthorizationController::showInbox()
{
    client->refreshLoginRequests();
    int live = 0;
    for (const QJsonValue& entry : client->pendingLoginRequests()) {
        if (isLiveRequest(entry.toObject()))
            ++live;
    }
    // A single live request skips the list and goes straight to its card. When showRequest() finds
    // nothing, the inbox opens with its empty text.
    if (live <= 1 && showRequest(QString()))
        return;
    if (inbox) {
        inbox->show();
        inbox->raise();
        return;
    }
    auto* dialog = new QDialog(window);
    dialog->setObjectName(QStringLiteral("loginRequestInbox"));
    dialog->setWindowTitle(tr("登录申请"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    inboxLabel = new QLabel(tr("暂无待处理的登录申请。"), dialog);
    inboxList = new QListWidget(dialog);
    inboxList->setObjectName(QStringLiteral("pendingLoginList"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QPushButton* refreshButton = buttons->addButton(tr("刷新"), QDialogButtonBox::ActionRole);
    layout->addWidget(inboxLabel);
    layout->addWidget(inboxList);
    layout->addWidget(buttons);
    inbox = dialog;

    // The dialog is the context of these connections, so they end with it.
    connect(client, &ChatClient::loginRequestsChanged, dialog, [this] { fillInbox(); });
    connect(client, &ChatClient::changed, dialog, [this, dialog] {
        if (client->userId().isEmpty())
            dialog->reject();
    });
    connect(inboxList, &QListWidget::itemClicked, dialog, [this, dialog](QListWidgetItem* item) {
        // Read before the dialog closes, because the item belongs to its list. showRequest() looks
        // the id up again, so a request that has ended meanwhile opens nothing.
        const QString requestId = item->data(Qt::UserRole).toString();
        dialog->close();
        showRequest(requestId);
    });
    connect(refreshButton, &QPushButton::clicked, dialog, [this] { client->refreshLoginRequests(); });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    fillInbox();
    LiveLanguage::attach(dialog);
    dialog->show();
}

void AuthorizationController::fillInbox()
{
    if (!inboxList)
        return;
    inboxList->clear();
    for (const QJsonValue& entry : client->pendingLoginRequests()) {
        const QJsonObject request = entry.toObject();
        if (!isLiveRequest(request))
            continue;
        const QString requestUid = request.value("uid").toString();
        // The safety code depends on the account; a request that names none is taken to be for the
        // signed-in one.
        const QString uid = requestUid.isEmpty() ? client->userId() : requestUid;
        // The account is the same on every row: it comes last, after what tells the rows apart.
        auto* item = new QListWidgetItem(
            deviceRowText({deviceLine(request)}, client->endpoint(), uid, request.value("key").toString())
                + QStringLiteral(" · ") + shownUid(client->store(), client->userId(), uid),
            inboxList);
        item->setData(Qt::UserRole, requestIdOf(request));
    }
    const bool any = inboxList->count() > 0;
    inboxList->setVisible(any);
    inboxLabel->setText(any ? tr("选择要核对的登录申请。") : tr("暂无待处理的登录申请。"));
}

void AuthorizationController::announceEndedSignIn()
{
    const QString message = endedSignInMessage(client->pendingLogin().value("status").toString());
    if (!message.isEmpty())
        window->statusBar()->showMessage(message, 8000);
    // Runs without a message too: a new pending login needs its card, and an ended one has to lose
    // it.
    refresh();
}

void AuthorizationController::accountChanged()
{
    // Without this test, a change that leaves the account alone would clear the dismissals and
    // bring closed cards back.
    if (client->userId() == lastUid)
        return;
    dismissed.clear();
    lastUid = client->userId();
    refresh();
}

void AuthorizationController::applicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive) {
        client->refreshLoginRequests();
        // Comes before startNearby(), so a card whose request ended in the background is closed
        // instead of resumed.
        refresh();
        if (card)
            card->startNearby();
    } else if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden) {
        if (card) {
            // Set before stopping, so that setOffer() ignores an offer arriving in the background;
            // startNearby() lifts it again. The inactive state matches neither branch and leaves a
            // running session alone.
            card->setNearbySuspended(true);
            card->stopNearby();
        }
    }
}
