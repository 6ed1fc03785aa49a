/*
 * Shows one sign-in request as a non-modal dialog and passes the user's decision to the client, on
 * the approving device as well as on the waiting one. A request enters through setRequest, and
 * updateState derives the countdown and the buttons from it. Nearby verification runs beside this:
 * startNearby opens a session, or first asks the client for an offer that comes back through
 * setOffer. A confirmed request ends the session and unlocks approval, and done shuts down what is
 * still running and reports the closing once.
 */
#include "account/authorizationcard.h"

#include "account/devicelabels.h"
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "nearby/linkshare.h"
#include "nearby/loginnearbysession.h"
#include "nearby/pairinginput.h"
#include "ui_authorization.h"

#include <QApplication>
#include <QDateTime>
#include <QTimer>

namespace {

bool confirmedOf(const QJsonObject& request)
{
    return request.value("confirmed").toBool(false);
}

} // namespace

bool isLiveRequest(const QJsonObject& request)
{
    // A missing expiry reads as 0 and so counts as past. The comparison is strict: a request with
    // expires 1000 is live at second 999 and dead at 1000.
    return !requestIdOf(request).isEmpty() && request.value("status").toString() == QLatin1String("pending")
        && request.value("expires").toInteger(0) > QDateTime::currentSecsSinceEpoch();
}

QString requestIdOf(const QJsonObject& request)
{
    return request.value("requestId").toString();
}

AuthorizationCard::AuthorizationCard(ChatClient* chatClient, QWidget* parent, int cardMode, QJsonObject shown)
    : QDialog(parent)
    , client(chatClient)
    , form(new Ui_Authorization)
    , mode(cardMode)
    , previousFocus(QApplication::focusWidget())
{
    form->setupUi(this);
    setObjectName(QStringLiteral("loginAuthorization"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ContentsMarginsRespectsSafeArea);
    setWindowModality(Qt::NonModal);
    form->page->setContentsMargins(16, 16, 16, 16);
    form->body->setContentsMargins(0, 0, 0, 0);

    QFont headingFont = form->heading->font();
    headingFont.setWeight(QFont::Bold);
    // pointSizeF() is -1 for a font sized in pixels, which must not be scaled. A 10 point font
    // becomes 13.5.
    if (headingFont.pointSizeF() > 0)
        headingFont.setPointSizeF(headingFont.pointSizeF() * 1.35);
    form->heading->setFont(headingFont);

    if (mode == Requester) {
        form->heading->setText(tr("等待登录授权"));
        form->instruction->setText(tr("在已登录的设备上核对这笔申请，完成附近验证后由对方批准。"));
        form->deny->setText(tr("取消申请"));
    } else {
        form->heading->setText(tr("允许这台设备登录？"));
        form->instruction->setText(tr("请核对账号和新设备。批准后，这台设备可以登录并读取可恢复的聊天文字。"));
        form->deny->setText(tr("拒绝登录"));
    }
    form->approve->setVisible(mode == Approver);

    connect(form->deny, &QPushButton::clicked, this, [this] { decide(false); });
    connect(form->approve, &QPushButton::clicked, this, [this] { decide(true); });
    connect(form->dismiss, &QPushButton::clicked, this, &QDialog::close);
    connect(form->alternative, &QPushButton::clicked, this, &AuthorizationCard::useAlternative);

    // Expiry comes without a signal, so the card polls the clock; this tick also closes a card
    // whose request has run out.
    auto* ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, &AuthorizationCard::updateState);
    ticker->start(1000);

    // setRequest leaves busy alone, so a reported failure is what makes the buttons usable again
    // after a decision.
    connect(client, &ChatClient::failed, this, [this](const QString& reason) {
        form->authorizationStatus->setText(reason);
        busy = false;
        updateState();
    });
    setRequest(std::move(shown));
}

AuthorizationCard::~AuthorizationCard()
{
    delete form;
}

QString AuthorizationCard::requestId() const
{
    return requestIdOf(request);
}

void AuthorizationCard::setRequest(QJsonObject shown)
{
    request = std::move(shown);
    const QString name = deviceLine(request);
    form->deviceName->setText(name.isEmpty() ? tr("新设备") : name);

    const QString uid = shownUid(client->store(), client->userId(), request);
    const QString username = request.value("username").toString();
    // A username equal to the UID would only repeat it; otherwise "anna" and "42" give "anna ·
    // 42".
    form->account->setText(!username.isEmpty() && username != uid ? username + QStringLiteral(" · ") + uid : uid);

    if (confirmedOf(request)) {
        stopNearby();
        form->authorizationStatus->setText(mode == Requester ? tr("附近验证已完成，等待已登录设备批准。")
                                                             : tr("附近验证已完成，请确认是否批准登录。"));
    }
    updateState();
}

void AuthorizationCard::updateState()
{
    const qint64 expires = request.value("expires").toInteger(0);
    // Clamped at zero, so a late tick shows no negative rest; 125 seconds left give 2 minutes and
    // 5 seconds.
    const qint64 secs = qMax<qint64>(0, expires - QDateTime::currentSecsSinceEpoch());
    form->expires->setText(tr("%1（剩余 %2 分 %3 秒）")
                               .arg(QDateTime::fromSecsSinceEpoch(expires).toString(QStringLiteral("HH:mm:ss")))
                               .arg(secs / 60)
                               .arg(secs % 60));
    const bool live = isLiveRequest(request);
    const bool confirmed = confirmedOf(request);
    form->approve->setEnabled(live && confirmed && !busy);
    form->deny->setEnabled(live && !busy);
    // The requester scans a code and needs no offer, while the approver has nothing to show until
    // one has arrived.
    form->alternative->setEnabled(live && !confirmed && (mode == Requester || !offer.isEmpty()));
    if (!live) {
        stopNearby();
        close();
    }
}

void AuthorizationCard::decide(bool approve)
{
    if (!isLiveRequest(request) || busy)
        return;
    if (approve) {
        if (!confirmedOf(request) || mode != Approver)
            return;
        busy = true;
        updateState();
        client->approveLoginRequest(requestId());
        return;
    }
    // Raised before the client is called, so that a failure reported during the call can lower it
    // again.
    busy = true;
    updateState();
    if (mode == Requester)
        client->cancelPendingLogin();
    else
        client->rejectLoginRequest(requestId());
}

void AuthorizationCard::startNearby()
{
    if (!isLiveRequest(request) || confirmedOf(request))
        return;
    // Cleared before the early return below, so the call lifts the suspension even while a session
    // is running.
    nearbySuspended = false;
    if (session)
        return;
    if (mode == Requester || !offer.isEmpty()) {
        session = new LoginNearby::Session(this, mode == Requester, request.value("platform").toString(), offer);
        // Owned by the card, so that it goes with the card however the card ends.
        session->setParent(this);
        form->channelLayout->addWidget(session->widget());
        connect(session, &LoginNearby::Session::statusChanged, form->authorizationStatus, &QLabel::setText);
        connect(session, &LoginNearby::Session::received, this, &AuthorizationCard::onReceived);
        connect(session, &LoginNearby::Session::sent, this, &AuthorizationCard::onSent);
        session->start();
        return;
    }
    // The approver holds no offer yet. The client's answer reaches setOffer through the
    // controller, and setOffer calls this method again.
    form->authorizationStatus->setText(tr("正在准备本次申请的验证信息…"));
    client->prepareLoginOffer(requestId());
}

void AuthorizationCard::stopNearby()
{
    if (!session)
        return;
    LoginNearby::Session* running = session;
    // Cleared first, so a nested call returns at once. The signals are cut before stop(), so
    // nothing it emits reaches the card or its status line.
    session = nullptr;
    disconnect(running, nullptr, form->authorizationStatus, nullptr);
    disconnect(running, nullptr, this, nullptr);
    if (QWidget* shown = running->widget()) {
        form->channelLayout->removeWidget(shown);
        shown->hide();
    }
    running->stop();
    // This may be reached from a handler of the session's own signals, so deletion waits for the
    // event loop.
    running->deleteLater();
}

void AuthorizationCard::setOffer(QString uri)
{
    // An offer that arrives while suspended is dropped; the next startNearby() asks for one again
    // if none is held.
    if (mode != Approver || !isLiveRequest(request) || uri.isEmpty() || nearbySuspended || confirmedOf(request))
        return;
    offer = std::move(uri);
    form->alternative->setEnabled(true);
    startNearby();
}

void AuthorizationCard::onReceived(const QString& proof)
{
    if (mode == Requester && isLiveRequest(request) && !nearbySuspended && !proof.isEmpty())
        client->receiveLoginProof(proof);
}

void AuthorizationCard::onSent()
{
    form->authorizationStatus->setText(tr("已发送验证信息，等待新设备核对。"));
    client->refreshLoginRequests();
}

void AuthorizationCard::useAlternative()
{
    if (!isLiveRequest(request))
        return;
    if (mode == Requester) {
        QPointer<AuthorizationCard> self(this);
        const QString text = openPairingInput(this, tr("扫描已登录设备的授权码"), nullptr);
        // The input runs its own event loop; the card may have closed meanwhile.
        if (self && isLiveRequest(request) && isVisible() && !text.isEmpty())
            client->receiveLoginProof(text);
        return;
    }
    if (!offer.isEmpty())
        openLinkShare(this, tr("让新设备扫描"), offer, QString());
}

void AuthorizationCard::done(int result)
{
    // Dialogs opened on top of the card are closed before it. The list is a copy, so rejecting a
    // child can't disturb the loop.
    const QList<QDialog*> children = findChildren<QDialog*>(Qt::FindDirectChildrenOnly);
    for (QDialog* child : children)
        child->reject();
    // Keeps an offer that is still on its way from opening a session on a closing card.
    nearbySuspended = true;
    stopNearby();
    if (!closed) {
        closed = true;
        emit userClosed(requestId());
    }
    QDialog::done(result);
    if (previousFocus && previousFocus->isVisible())
        previousFocus->setFocus(Qt::OtherFocusReason);
}
