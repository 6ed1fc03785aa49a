/*
 * Builds the account menu, connects its entries to their dialogs, and keeps a tool button showing
 * the signed-in account. No object holds the state: lambdas connected to the client's signals
 * capture the menu, the button and a shared copy of the displayed name. The changed signal
 * refreshes the menu and blanks the button after sign-out, while profileLoaded fills the button. A
 * click on the button triggers the own-profile action, so both ways in run the same code. That
 * action must exist before installAccountMark can bind a button.
 */
#include "app/accountmenu.h"

#include "account/opencontactverification.h"
#include "account/opendeviceroster.h"
#include "account/openfriendshare.h"
#include "account/openretireaccount.h"
#include "conversation_view/avatarimage.h"
#include "core/chatclient.h"
#include "kit/languagewatch.h"
#include "kit/question.h"
#include "nearby/pairinginput.h"
#include "social/openfriendfinder.h"
#include "social/openprofile.h"

#include <QAction>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QStatusBar>
#include <QTextDocument>
#include <QToolButton>

#include <functional>

namespace {

void findUser(ChatClient& client, QMainWindow* window)
{
    bool accepted = false;
    const QString identity = Questions::getText(window, QObject::tr("查找用户"), QObject::tr("准确的用户名或 UID"),
                                                QLineEdit::Normal, QString(), &accepted)
                                 .trimmed();
    if (!accepted || identity.isEmpty())
        return;
    openProfile(client, window, identity, QString(), true);
}

void addByLink(ChatClient& client, QMainWindow* window)
{
    bool fromNearby = false;
    const QString text = openPairingInput(window, QObject::tr("添加好友"), &fromNearby);
    if (text.isEmpty())
        return;
    openFriendFinder(client, window, text, fromNearby ? QStringLiteral("nearby") : QStringLiteral("share"), QString(),
                     QString());
}

QString markToolTip(const QString& name)
{
    return plainToolTip(QObject::tr("%1 · 个人主页与设置").arg(name));
}

} // namespace

QString accountMarkName(const QJsonObject& profile)
{
    // A nickname made only of spaces counts as empty, so the user name is shown in its place.
    const QString nickname = profile.value("nickname").toString().trimmed();
    return nickname.isEmpty() ? profile.value("username").toString() : nickname;
}

QString plainToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

namespace {

// The account button shows the signed-in account and opens its profile.
void bindAccountMark(ChatClient& client, QMainWindow* window, QToolButton* button, QAction* ownProfile)
{
    // The language callback below is registered with the window, not the button, so it needs a
    // pointer that turns null when the button is destroyed.
    QPointer<QToolButton> mark = button;
    // The name on the button, kept so that a language change can word the tool tip again.
    auto markName = std::make_shared<QString>();
    // Does nothing while an account is signed in. Forgetting the name as well keeps the language
    // callback from putting the old account back into the tool tip.
    const auto clearMark = [&client, mark, markName] {
        if (!mark || !client.userId().isEmpty())
            return;
        markName->clear();
        mark->setIcon(QIcon());
        mark->setToolTip(QObject::tr("个人主页与设置"));
    };
    // Puts the own profile on the button; profiles of other users pass by.
    const auto showAccountMark = [&client, mark, markName](const QJsonObject& profile) {
        // The test for an empty uid matters when signed out: a profile without a uid would
        // otherwise compare equal to it.
        const QString uid = client.userId();
        if (uid.isEmpty() || profile.value("uid").toString() != uid)
            return;
        *markName = accountMarkName(profile);
        QByteArray png = client.avatarBytes(uid);
        // A saved or removed picture arrives here before the contacts tell the
        // client to expect it: the profile's own picture is the newer one.
        if (profile.value("avatarHash").isString()) {
            // An empty avatarHash means no picture, so the carried bytes replace the client's even
            // when they are empty. With a hash present, they replace them only if the profile
            // really brought picture data; otherwise the client's bytes stay.
            const QByteArray carried = QByteArray::fromBase64(profile.value("avatar").toString().toLatin1());
            if (profile.value("avatarHash").toString().isEmpty() || !carried.isEmpty())
                png = carried;
        }
        // The fixed seed of 0 keeps the number for a uid independent of the per-process hash seed,
        // so the rendering argument does not change between runs.
        const QImage picture = renderAvatar(*markName, png, uint(qHash(uid, 0)));
        mark->setIcon(QIcon(QPixmap::fromImage(picture)));
        mark->setToolTip(markToolTip(*markName));
    };
    QObject::connect(mark, &QToolButton::clicked, ownProfile, &QAction::trigger);
    QObject::connect(&client, &ChatClient::authenticated, mark, [&client] { client.fetchProfile(QString()); });
    // With the button as context object, these connections end when it is destroyed.
    QObject::connect(&client, &ChatClient::profileLoaded, mark, showAccountMark);
    QObject::connect(&client, &ChatClient::changed, mark, clearMark);

    // When signed out, clearMark words the general tool tip in the new language. When signed in it
    // returns at once and the named tool tip is rebuilt from the kept name; before a profile has
    // arrived that name is empty and the tip stays as it is.
    new LanguageWatch(window, [clearMark, mark, markName] {
        clearMark();
        if (mark && !markName->isEmpty())
            mark->setToolTip(markToolTip(*markName));
    });
}

} // namespace

void installAccountMenu(ChatClient& client, QMainWindow* window)
{
    QMenu* menu = window->menuBar()->addMenu(QObject::tr("账号"));
    menu->setObjectName(QStringLiteral("accountMenu"));
    QAction* ownProfile = menu->addAction(QObject::tr("我的资料和隐私"));
    // installAccountMark finds the action by this object name, so changing it here alone would
    // leave a later button unbound.
    ownProfile->setObjectName(QStringLiteral("ownProfile"));
    QAction* devices = menu->addAction(QObject::tr("登录设备"));
    devices->setObjectName(QStringLiteral("deviceManager"));
    QAction* verify = menu->addAction(QObject::tr("核对联系人设备"));
    verify->setObjectName(QStringLiteral("verifyDeviceMenu"));
    QAction* share = menu->addAction(QObject::tr("好友二维码与链接"));
    share->setObjectName(QStringLiteral("myShare"));
    QAction* scan = menu->addAction(QObject::tr("扫码或附近加好友"));
    scan->setObjectName(QStringLiteral("scanFriend"));
    QAction* lookup = menu->addAction(QObject::tr("查找用户"));
    lookup->setObjectName(QStringLiteral("lookupProfile"));
    menu->addSeparator();
    QAction* retire = menu->addAction(QObject::tr("注销此账号…"));
    retire->setObjectName(QStringLiteral("retireAccount"));

    if (auto* button = window->findChild<QToolButton*>(QStringLiteral("accountMark")))
        bindAccountMark(client, window, button, ownProfile);

    QObject::connect(scan, &QAction::triggered, window, [&client, window] { addByLink(client, window); });
    QObject::connect(lookup, &QAction::triggered, window, [&client, window] { findUser(client, window); });
    QObject::connect(retire, &QAction::triggered, window, [&client, window] { openRetireAccount(client, window); });
    // The notice goes to the status bar for ten seconds, as the dialog that started the deletion
    // has its own lifetime.
    QObject::connect(&client, &ChatClient::accountRetired, window, [window] {
        window->statusBar()->showMessage(QObject::tr("账号已注销，所有设备的登录权限已撤销。"), 10000);
    });
    QObject::connect(ownProfile, &QAction::triggered, window,
                     [&client, window] { openProfile(client, window, QString(), QString(), true); });
    QObject::connect(devices, &QAction::triggered, window, [&client, window] { openDeviceRoster(&client, window); });
    QObject::connect(verify, &QAction::triggered, window,
                     [&client, window] { openContactVerification(&client, window); });
    QObject::connect(share, &QAction::triggered, window, [&client, window] { openFriendShare(client, window); });

    const auto refreshAccountMenu = [&client, menu, devices] {
        const bool signedIn = !client.userId().isEmpty();
        menu->setEnabled(signedIn);
        menu->menuAction()->setEnabled(signedIn);
        // The next account on this window must never see this one's friend link.
        if (!signedIn)
            client.setProperty("uiShareLink", QVariant());
        // Counted afresh on each refresh, so the label cannot drift from the device list. Two
        // pending devices add "(2)" to it, and none brings back the plain label. An entry without
        // a status does not count.
        int pending = 0;
        for (const QJsonValue& entry : client.devices()) {
            if (entry.toObject().value("status") == QJsonValue(QStringLiteral("pending")))
                ++pending;
        }
        devices->setText(pending > 0 ? QObject::tr("登录设备 (%1)").arg(pending) : QObject::tr("登录设备"));
    };
    QObject::connect(&client, &ChatClient::changed, devices, refreshAccountMenu);

    // The devices label depends on the count, so a language change has to rebuild it through the
    // same function.
    new LanguageWatch(window, refreshAccountMenu);
    // Sets the enabled state and the label at once, without waiting for the client's first changed
    // signal.
    refreshAccountMenu();
}

void installAccountMark(ChatClient& client, QMainWindow* window)
{
    auto* button = window->findChild<QToolButton*>(QStringLiteral("accountMark"));
    auto* ownProfile = window->findChild<QAction*>(QStringLiteral("ownProfile"));
    // Use this only if installAccountMenu found no button: binding the same button twice would
    // connect its click twice and trigger the action twice.
    if (button && ownProfile)
        bindAccountMark(client, window, button, ownProfile);
}
