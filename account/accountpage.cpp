/*
 * Turns the sign-in form into requests to the chat client and reacts to the signals of the client
 * and the credential vault. Server requests first pass applyServer(), which checks the address,
 * asks for confirmation where needed and hands the server to the client. Three groups of strings
 * track work under way: credentials to save after success, an unlock in progress, and a sign-in
 * made with saved credentials. Editing the account or server clears all three through
 * cancelPending(), so a late answer finds nothing to act on. A successful sign-in saves the
 * server, then the retained credentials, then empties the form.
 */
#include "account/accountpage.h"

#include "account/authorizationcontroller.h"
#include "account/serverendpoint.h"
#include "account/signincontrast.h"
#include "account/unlockchooser.h"
#include "core/chatclient.h"
#include "core/secretbytes.h"
#include "devices/credentialvault.h"
#include "kit/livelanguage.h"
#include "kit/palettewatch.h"
#include "kit/question.h"
#include "nearby/linkshare.h"
#include "nearby/verificationlink.h"

#include "buildsettings.h"
#include "ui_accountpage.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QMainWindow>
#include <QMessageBox>
#include <QSettings>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QStyleHints>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace {

// Built during static initialisation; QStringLiteral needs the build setting to be a string
// literal, not an expression.
const QString builtInHost = QStringLiteral(VELMOR_CHAT_HOST);
constexpr int builtInPort = VELMOR_CHAT_PORT;

// Status-bar times for saved credentials and for a failure of the vault.
constexpr int storedMessageMs = 5000;
constexpr int vaultFailureMessageMs = 8000;
// Longest device name a request for approval carries.
constexpr int deviceNameLimit = 64;

// A decimal integer within the range of int, else 0.
int portFromText(const QString& text)
{
    // Parsing into 64 bits lets the range test see values that int cannot hold: "3000000000"
    // parses but exceeds 2147483647 and gives 0, as does "abc". "70000" passes here and is left to
    // the spin box's own range.
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return 0;
    return int(value);
}

// A copy that shares no storage with the original, so that wiping it wipes these very characters.
QString privateCopy(const QString& text)
{
    // Plain assignment would share the buffer, and a later fill would then detach and zero a
    // different copy of the characters.
    return QString(text.constData(), text.size());
}

// Overwrites a secret's characters where they lie and leaves it empty; the
// zeroed buffer stays with the member until it is next assigned.
void zeroFill(QString& secret)
{
    if (!secret.isEmpty()) {
        // If another string shares the buffer, its characters stay untouched by the fill, which is
        // why the retained strings are made with privateCopy().
        secret.detach();
        secret.fill(QChar(0));
    }
    secret.truncate(0);
}

QMainWindow* mainWindowOf(QWidget* widget)
{
    // Null when the top-level window is not a QMainWindow, for instance when the page itself is
    // the window, so callers test the result.
    return qobject_cast<QMainWindow*>(widget->window());
}

} // namespace

AccountPage::AccountPage(ChatClient& chatClient, QWidget* parent)
    : QWidget(parent)
    , client(&chatClient)
    , ui(std::make_unique<Ui_AccountPage>())
{
    // The child widgets exist from here on. The vault stays null until much later in this
    // constructor, and cancelPending() and refreshCredentialButtons() allow for that because
    // serverChanged() runs in between.
    ui->setupUi(this);

    applyStyle();
    // The form's own rules took their palette colours when they were applied:
    // a new scheme applies them again before the fields are restyled.
    const auto restyle = [this] {
        setStyleSheet(styleSheet());
        applyStyle();
    };
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // Queued, so that it runs once the application palette follows the scheme.
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
            [this, restyle] { QTimer::singleShot(0, this, restyle); });
#else
    new PaletteWatch(this, restyle);
#endif

    QFont headingFont = ui->loginHeadingText->font();
    // A font sized in pixels reports a point size of -1, so its pixel size is scaled instead: 10
    // pt becomes 14 pt, 15 px becomes 21 px.
    if (headingFont.pointSizeF() > 0)
        headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    else
        headingFont.setPixelSize(qRound(headingFont.pixelSize() * 1.4));
    headingFont.setWeight(QFont::DemiBold);
    ui->loginHeadingText->setFont(headingFont);
    ui->accountCard->setMinimumWidth(0);
    ui->accountCard->setMaximumWidth(450);
    ui->loginOptionsPanel->hide();
    connect(ui->loginOptions, &QToolButton::toggled, this, [this](bool shown) {
        ui->loginOptionsPanel->setVisible(shown);
        ui->loginOptions->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    });
    ui->connectionSettings->hide();
    ui->enrollmentKey->hide();
    // The text deviceRequested() puts there belongs to the account just tried, so another name
    // removes it. identityEdited() is connected to the same signal further down, once the vault
    // exists.
    connect(ui->identity, &QLineEdit::textChanged, this, [this] {
        ui->enrollmentKey->clear();
        ui->enrollmentKey->hide();
    });

    // The stored server, unless this run was started for another one.
    QSettings settings;
    // Host, port and certificate are filled in before their change signals are connected.
    // Otherwise filling them would run the edit handlers, which clear the flags set here.
    if (qEnvironmentVariableIsSet("VELMOR_SERVER_HOST")) {
        ui->serverHost->setText(qEnvironmentVariable("VELMOR_SERVER_HOST"));
        hostFromEnvironment = true;
    } else {
        ui->serverHost->setText(settings.value("server/host", builtInHost).toString());
    }
    if (qEnvironmentVariableIsSet("VELMOR_SERVER_PORT")) {
        ui->serverPort->setValue(portFromText(qEnvironmentVariable("VELMOR_SERVER_PORT")));
        portFromEnvironment = true;
    } else {
        ui->serverPort->setValue(portFromText(settings.value("server/port", builtInPort).toString()));
    }
    // Older versions kept one certificate for whatever server was stored.
    if (settings.contains("server/ca")) {
        const ServerAddress stored = normalizeServerAddress(settings.value("server/host").toString(),
                                                            settings.value("server/port").toInt());
        // The old path moves only if host and port were both stored, and it does not replace a
        // path already kept for that endpoint. The old key goes in either case, so the move is
        // tried once. It must precede serverChanged(), which reads the new key.
        if (stored.valid && settings.contains("server/host") && settings.contains("server/port")) {
            const QString key = certificateSettingsKey(formatEndpoint(stored));
            if (!settings.contains(key))
                settings.setValue(key, settings.value("server/ca"));
        }
        settings.remove("server/ca");
    }
    // Called by hand because the change signals are not connected yet; it loads the certificate
    // path that belongs to the chosen endpoint.
    serverChanged();
    // Must follow serverChanged(), which replaces the certificate text with the stored one and
    // resets certificateFromEnvironment.
    if (qEnvironmentVariableIsSet("VELMOR_CA_FILE")) {
        ui->certificatePath->setText(qEnvironmentVariable("VELMOR_CA_FILE"));
        certificateFromEnvironment = true;
    }

    connect(ui->browseCertificate, &QToolButton::clicked, this, &AccountPage::importCertificate);
    connect(ui->restoreServer, &QPushButton::clicked, this, &AccountPage::restoreDefaultServer);
    connect(ui->connectionToggle, &QToolButton::toggled, ui->connectionSettings, &QWidget::setVisible);
    // Changes made by code send this signal too, so restoreDefaultServer() also ends the
    // environment override here when it changes the text.
    connect(ui->serverHost, &QLineEdit::textChanged, this, [this] {
        hostFromEnvironment = false;
        serverChanged();
    });
    connect(ui->serverPort, &QSpinBox::valueChanged, this, [this] {
        portFromEnvironment = false;
        serverChanged();
    });
    connect(ui->certificatePath, &QLineEdit::textChanged, this, &AccountPage::certificateEdited);
    connect(ui->loginButton, &QPushButton::clicked, this, [this] { submit(false); });
    connect(ui->registerButton, &QPushButton::clicked, this, [this] { submit(true); });

    vault = new CredentialVault(this);
    // The serverChanged() call above found no vault and left the buttons alone, so they get their
    // first real state now.
    refreshCredentialButtons();

    connect(ui->identity, &QLineEdit::textChanged, this, &AccountPage::identityEdited);
    connect(ui->unlockCredential, &QPushButton::clicked, this, &AccountPage::unlockSaved);
    // The identity carried by the signal is dropped; unlocked() relies on the one noted when the
    // unlock began.
    connect(vault, &CredentialVault::unlocked, this,
            [this](const QString&, const QString& accountPassword) { unlocked(accountPassword); });
    connect(client, &ChatClient::credentialRejected, this, &AccountPage::credentialRejected);
    connect(client, &ChatClient::savedCredentialRevoked, this, &AccountPage::savedCredentialRevoked);
    connect(vault, &CredentialVault::failed, this, &AccountPage::vaultFailed);
    connect(vault, &CredentialVault::canceled, this, [this] {
        unlockIdentity.clear();
        unlockServer.clear();
    });
    connect(vault, &CredentialVault::stored, this, &AccountPage::vaultStored);
    connect(ui->deleteCredential, &QPushButton::clicked, this, &AccountPage::deleteSaved);
    connect(ui->password, &QLineEdit::returnPressed, this, [this] { submit(false); });
    connect(ui->enrollDevice, &QPushButton::clicked, this, &AccountPage::requestApproval);
    ui->pairingCode->hide();
    connect(client, &ChatClient::pairingReady, this,
            [this](const QString& uri) { ui->pairingCode->setVisible(!uri.isEmpty()); });
    connect(client, &ChatClient::pendingLoginChanged, this, &AccountPage::pendingLoginChanged);
    connect(ui->pairingCode, &QPushButton::clicked, this, &AccountPage::showPairing);
    connect(ui->recoverDevice, &QPushButton::clicked, this, &AccountPage::recoverWithKey);
    connect(client, &ChatClient::recoveryKeyGenerated, this, &AccountPage::showRecoveryKey);
    connect(client, &ChatClient::deviceRequested, this, &AccountPage::deviceRequested);
    connect(ui->servicePolicy, &QPushButton::clicked, this, [this] {
        if (applyServer())
            client->requestServicePolicy();
    });
    connect(client, &ChatClient::servicePolicyReceived, this, &AccountPage::showServicePolicy);
    connect(ui->testConnection, &QPushButton::clicked, this, &AccountPage::testConnection);
    // Going through setStatus() re-enables the card that testConnection() disabled.
    connect(client, &ChatClient::connectionTested, this,
            [this] { setStatus(tr("服务器证书和协议版本验证通过。")); });
    connect(client, &ChatClient::authenticated, this, &AccountPage::authenticated);
}

AccountPage::~AccountPage()
{
    // Zeroes the retained password and secret before their strings are freed. The destructor is
    // defined in this source because the header only forward-declares Ui_AccountPage, and
    // unique_ptr needs the complete type to delete it.
    wipeSecrets();
}

void AccountPage::setStatus(const QString& text)
{
    // Any status set this way ends a sign-in made with saved credentials. A credentialRejected()
    // that arrives afterwards therefore finds no pair and leaves the vault alone.
    usedIdentity.clear();
    usedServer.clear();
    if (!text.isEmpty())
        wipeSecrets();
    ui->accountCard->setEnabled(true);
    ui->authStatus->setText(text);
}

QString AccountPage::endpoint() const
{
    // Rebuilt from the fields on each call. The result keys certificate paths, server
    // confirmations and vault records, so all of them must use this same normalized form.
    const ServerAddress address = normalizeServerAddress(ui->serverHost->text(), ui->serverPort->value());
    return address.valid ? formatEndpoint(address) : QString();
}

void AccountPage::reset()
{
    // Needed besides resetFields(), whose setStatus() call with an empty text neither wipes
    // retained credentials nor cancels the vault.
    cancelPending();
    resetFields();
}


// --- Server and trust certificate -------------------------------------------

void AccountPage::updateDestination()
{
    const QString shown = endpoint();
    const QString builtIn = formatEndpoint(normalizeServerAddress(builtInHost, builtInPort));
    // An invalid address gives an empty text, which differs from the built-in endpoint, so the
    // line appears and asks for a valid one. It stays hidden just for the built-in server without
    // a certificate of its own.
    ui->destination->setVisible(shown != builtIn || !ui->certificatePath->text().trimmed().isEmpty());
    ui->destination->setText(shown.isEmpty() ? tr("请输入有效的服务器地址") : tr("服务器  %1").arg(shown));
}

// Files the path under certEndpoint rather than under what the fields say now, so that
// serverChanged() can still save it for the server being left. An empty path removes the key
// instead of storing an empty text.
void AccountPage::saveCertificatePath()
{
    // A certificate given for this run only is not remembered for the server.
    if (certEndpoint.isEmpty() || certificateFromEnvironment)
        return;
    QSettings settings;
    const QString path = ui->certificatePath->text().trimmed();
    if (path.isEmpty())
        settings.remove(certificateSettingsKey(certEndpoint));
    else
        settings.setValue(certificateSettingsKey(certEndpoint), path);
}

void AccountPage::serverChanged()
{
    // The password, a pending unlock and the confirmation were meant for the previous server, so
    // they are dropped on each edit, even one that normalizes to the same endpoint.
    clearEnrollment();
    refreshCredentialButtons();
    const QString shown = endpoint();
    if (shown != certEndpoint) {
        // Save first, then move certEndpoint, then load. Going from host:443 to host:444 stores
        // the shown path under host:443 and then shows the one kept for host:444. In another order
        // the old path would land on the new server.
        saveCertificatePath();
        certEndpoint = shown;
        // Without the blocker the new text would run certificateEdited(), which would treat the
        // loaded path as an edit by the user.
        const QSignalBlocker blocker(ui->certificatePath);
        ui->certificatePath->setText(shown.isEmpty()
                                         ? QString()
                                         : QSettings().value(certificateSettingsKey(shown)).toString());
        // Reset only after saveCertificatePath() has seen it; cleared earlier, the path from the
        // environment would be stored for the old server.
        certificateFromEnvironment = false;
    }
    updateDestination();
}

void AccountPage::certificateEdited()
{
    // Must come first, or saveCertificatePath() would still take the path for one from the
    // environment and return without saving.
    certificateFromEnvironment = false;
    clearEnrollment();
    saveCertificatePath();
    updateDestination();
}

void AccountPage::restoreDefaultServer()
{
    ui->password->clear();
    ui->serverHost->setText(builtInHost);
    ui->serverPort->setValue(builtInPort);
    // By now host and port have switched the field to the built-in server's stored path. Clearing
    // it runs certificateEdited(), which also removes that path from the settings.
    ui->certificatePath->clear();
    // Fields that already held the default values send no signal, so the pending state is cleared
    // explicitly.
    serverChanged();
}

void AccountPage::importCertificate()
{
    const QString chosen = Questions::getOpenFileName(this, tr("选择服务器信任证书"));
    if (chosen.isEmpty())
        return;
    const CertificateImport imported = importCertificateFile(chosen);
    if (!imported.error.isEmpty()) {
        setStatus(imported.error);
        return;
    }
    // The change signal does the rest: certificateEdited() stores the path for the current
    // endpoint and drops the password and the earlier confirmation.
    ui->certificatePath->setText(imported.path);
}

// Returns true once the client has the server shown in the fields. Callers stop on false, which
// means an invalid address or a declined confirmation.
bool AccountPage::applyServer()
{
    const ServerAddress address = normalizeServerAddress(ui->serverHost->text(), ui->serverPort->value());
    if (!address.valid) {
        setStatus(tr("地址应为域名、IPv4 或 IPv6，端口范围为 1–65535。"));
        return false;
    }
    const QString shown = formatEndpoint(address);
    const QString certificate = ui->certificatePath->text().trimmed();

    const bool builtIn = address.port == builtInPort && address.host.compare(builtInHost, Qt::CaseInsensitive) == 0;
    const bool customCertificate = builtIn && !certificate.isEmpty();
    // The built-in server without a custom certificate needs no question. Otherwise the answer
    // holds until clearEnrollment() empties confirmedEndpoint, which each server or certificate
    // edit does, so repeated sign-in attempts ask once.
    if ((!builtIn || customCertificate) && shown != confirmedEndpoint) {
        Question<QMessageBox> held(QMessageBox::Warning, tr("确认服务器"), QString(), QMessageBox::NoButton, this);
        QMessageBox& box = *held;
        box.setTextFormat(Qt::PlainText);
        QPushButton* accept;
        if (customCertificate) {
            box.setText(tr("已为 %1 选择自定义信任证书。请确认这是你要使用的证书。").arg(shown));
            accept = box.addButton(tr("使用此证书"), QMessageBox::AcceptRole);
        } else {
            box.setText(tr("连接 %1 后，该服务器的运营者可获知你的 IP 地址及账号。请使用独立密码。好友和聊天记录保存在各自的服务器。")
                            .arg(shown));
            accept = box.addButton(tr("切换服务器"), QMessageBox::AcceptRole);
        }
        box.addButton(tr("取消"), QMessageBox::RejectRole);
        LiveLanguage::attach(&box);
        held.exec();
        // held is tested before the box is touched, so clickedButton() is not read when it tests
        // false. Closing the box without pressing the accept button counts as a refusal.
        if (!held || box.clickedButton() != accept)
            return false;
        confirmedEndpoint = shown;
    }

    // The key holds at least the line break, so it differs from the initial empty appliedServerKey
    // and the first call reaches the client. Afterwards "host:443" with no certificate and then
    // with a.pem are two keys, so the second is handed over as well, while an unchanged pair is
    // skipped.
    const QString key = shown + "\n" + certificate;
    if (key != appliedServerKey) {
        client->setServer(address.host, address.port, certificate);
        appliedServerKey = key;
    }
    return true;
}

// Runs from authenticated(), so a host or port that was merely typed is not stored. Certificate
// paths differ: they are stored as soon as they are edited.
void AccountPage::saveServerSettings()
{
    QSettings settings;
    if (!hostFromEnvironment)
        settings.setValue("server/host", ui->serverHost->text().trimmed());
    if (!portFromEnvironment)
        settings.setValue("server/port", ui->serverPort->value());
    saveCertificatePath();
}

// --- Sign-in, registration, approval and recovery ---------------------------

void AccountPage::wipeSecrets()
{
    // Password and secret are overwritten, the rest just emptied. An empty retainMethod is what
    // tells completeRetain() that there is nothing to save.
    zeroFill(retainPassword);
    zeroFill(retainSecret);
    retainIdentity.clear();
    retainServer.clear();
    retainMethod.clear();
}

void AccountPage::cancelPending()
{
    usedIdentity.clear();
    usedServer.clear();
    // Null while the constructor runs its first serverChanged().
    if (vault)
        vault->cancel();
    // Cleared here as well, so that a late unlocked() is ignored whether or not cancel() leads to
    // a canceled signal.
    unlockIdentity.clear();
    unlockServer.clear();
    wipeSecrets();
}

void AccountPage::clearEnrollment()
{
    ui->enrollmentKey->clear();
    ui->enrollmentKey->hide();
    ui->password->clear();
    ui->retainCredential->setChecked(false);
    // Also wipes retained credentials, so clearing the visible password leaves no second copy
    // waiting in the page.
    cancelPending();
    confirmedEndpoint.clear();
}

void AccountPage::resetFields()
{
    ui->retainCredential->setChecked(false);
    refreshCredentialButtons();
    ui->pairingCode->hide();
    ui->enrollmentKey->clear();
    ui->enrollmentKey->hide();
    ui->password->clear();
    // The empty text re-enables the card and clears the status without wiping retained
    // credentials; callers that want those gone wipe them separately.
    setStatus(QString());
}

void AccountPage::submit(bool registering)
{
    // The card is disabled while an operation runs; Return must not start another.
    if (!ui->loginButton->isEnabled())
        return;
    const QString name = ui->identity->text().trimmed();
    if (name.isEmpty() || ui->password->text().isEmpty()) {
        setStatus(tr("请输入账号和密码。"));
        return;
    }
    // The server comes first, so a refused server does not lead to the unlock chooser. Both steps
    // may open dialogs and thus run before the card is disabled.
    if (!applyServer() || !prepareRetain())
        return;
    ui->accountCard->setEnabled(false);
    // Written to the label directly: setStatus() with a text would enable the card again and wipe
    // the credentials prepareRetain() has just set aside.
    ui->authStatus->setText(registering ? tr("正在注册…") : tr("正在登录…"));
    if (registering)
        client->registerUser(name, ui->password->text());
    else
        client->login(name, ui->password->text());
}

QString AccountPage::existingAccount()
{
    const QString name = ui->identity->text().trimmed();
    if (name.isEmpty() || ui->password->text().isEmpty()) {
        setStatus(tr("先输入已有账号和密码。"));
        return {};
    }
    return applyServer() ? name : QString();
}

void AccountPage::requestApproval()
{
    const QString name = existingAccount();
    if (name.isEmpty())
        return;
    ui->accountCard->setEnabled(false);
    // The credentials set aside here wait through the approval, since deviceRequested() clears the
    // password field but not the retained copy.
    if (!prepareRetain()) {
        ui->accountCard->setEnabled(true);
        return;
    }
    ui->authStatus->setText(tr("正在提交本机的设备公钥…"));
    client->requestDeviceApproval(name, ui->password->text(), QSysInfo::machineHostName().left(deviceNameLimit));
}

void AccountPage::recoverWithKey()
{
    const QString name = existingAccount();
    if (name.isEmpty())
        return;
    bool accepted = false;
    QString answer = Questions::getText(this, tr("恢复设备"), tr("输入注册时保存的账户恢复密钥。"),
                                        QLineEdit::Password, QString(), &accepted);
    // A blank answer counts as a cancelled dialog. The typed key is wiped below on either path.
    if (accepted && !answer.trimmed().isEmpty()) {
        ui->accountCard->setEnabled(false);
        client->recoverWithKey(name, ui->password->text(), answer.trimmed());
    }
    wipeText(answer);
}

void AccountPage::testConnection()
{
    if (!applyServer())
        return;
    ui->accountCard->setEnabled(false);
    ui->authStatus->setText(tr("正在检查 TLS 连接…"));
    client->testConnection();
}

void AccountPage::showPairing()
{
    // The main window's approval card shows this device's own waiting sign-in best.
    if (auto* authorization = window()->findChild<AuthorizationController*>();
        authorization && authorization->showRequest(QString()))
        return;
    // Reached when there is no approval card or it declines to show the request; the link is then
    // shared from here.
    const QString link = client->pairingLink();
    if (link.isEmpty())
        return;
    // StrictMode makes a malformed link an empty URL, so both values below come out empty.
    // FullyDecoded turns percent sequences back into characters: a key sent as a%2Bb must become
    // a+b before the safety code is computed from it.
    const QUrlQuery query(QUrl(link, QUrl::StrictMode));
    const QString key = query.queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
    const QString uid = query.queryItemValue(QStringLiteral("uid"));
    // Uses the client's endpoint, not the form's, because the fields may have been edited since
    // the request was made.
    const QString code = safetyCode(client->endpoint(), uid, key);
    openLinkShare(this, tr("让已登录设备核对并批准"), link, code);
}

void AccountPage::deviceRequested(const QString& fingerprint)
{
    // Sets the widgets one by one instead of calling setStatus(), which would wipe the credentials
    // waiting for the approval.
    ui->accountCard->setEnabled(true);
    ui->password->clear();
    if (client->pendingLogin().isEmpty()) {
        ui->enrollmentKey->setText(fingerprint);
        ui->enrollmentKey->show();
        ui->authStatus->setText(tr("在已登录设备打开「账号 → 登录设备」，通过二维码、附近分享或独立公钥核对批准申请。批准后重新登录。也可使用账户恢复密钥换机。"));
    } else {
        ui->enrollmentKey->hide();
        ui->authStatus->setText(tr("请在已登录设备上核对本次申请。"));
    }
}

void AccountPage::pendingLoginChanged()
{
    const QJsonObject pending = client->pendingLogin();
    if (pending.isEmpty()) {
        ui->pairingCode->hide();
        return;
    }
    const QString status = pending.value("status").toString();
    // Only a request still waiting can be shown to another device, so approved, refused and
    // expired ones hide the button.
    ui->pairingCode->setVisible(status == QLatin1String("pending"));
    // Credentials wait across an approval, never past a refusal or an expiry.
    if (status != QLatin1String("pending") && status != QLatin1String("approved"))
        wipeSecrets();
    ui->pairingCode->setText(tr("查看登录申请"));
    if (status == QLatin1String("rejected"))
        ui->authStatus->setText(tr("登录申请已被拒绝。"));
    else if (status == QLatin1String("cancelled"))
        ui->authStatus->setText(tr("登录申请已取消。"));
    else if (status == QLatin1String("expired"))
        ui->authStatus->setText(tr("登录申请已过期，请重新申请。"));
}

void AccountPage::authenticated()
{
    // The order matters: completeRetain() needs the retained strings, so wiping follows it. The
    // wipe is explicit because resetFields() sets an empty status, which leaves them in place.
    saveServerSettings();
    completeRetain();
    wipeSecrets();
    resetFields();
}

void AccountPage::showServicePolicy(const QString& text)
{
    // open() returns at once, so the box lives on the heap and deletes itself on closing. Its
    // parent is the whole window, not this page.
    auto* box = new QMessageBox(QMessageBox::Information, tr("本服运营说明"), text, QMessageBox::Ok, window(),
                                Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // Shows the policy literally; with automatic detection, markup inside it would be rendered.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    LiveLanguage::attach(box);
    box->open();
}

void AccountPage::showRecoveryKey(const QString& code)
{
    if (code.isEmpty())
        return;
    QWidget* host = window();
    // A newer key replaces the dialog of an older one.
    for (QDialog* earlier : host->findChildren<QDialog*>(QStringLiteral("accountRecoveryKey"))) {
        earlier->close();
        earlier->deleteLater();
    }

    auto* dialog = new QDialog(host);
    dialog->setObjectName(QStringLiteral("accountRecoveryKey"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("保存账户恢复密钥"));
    auto* layout = new QVBoxLayout(dialog);
    auto* explanation = new QLabel(tr("换机或丢失旧设备时，可用账号密码和这把密钥恢复文字记录。请将密钥保存在自己的密码管理器或离线安全位置。"),
                                   dialog);
    explanation->setWordWrap(true);
    auto* field = new QLineEdit(code, dialog);
    field->setObjectName(QStringLiteral("recoveryCode"));
    field->setReadOnly(true);
    field->setEchoMode(QLineEdit::Password);
    // The whole key fits, shown or hidden; the frame and margins are what the
    // size hint adds to its own seventeen characters.
    const QFontMetrics metrics(field->font());
    // QLineEdit's size hint is seventeen "x" wide plus frame and margins. With a hint of 160
    // pixels and an "x" of 8, the frame is 160 - 136 = 24.
    const int frame = field->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
    const QChar mask(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field));
    // The wider of the two forms counts, so revealing the key does not cut it off. With a frame of
    // 24, a key 300 pixels wide and a mask 310 wide, the minimum is 24 + 2 + 310 = 336.
    field->setMinimumWidth(frame + 2
                           + std::max(metrics.horizontalAdvance(code),
                                      metrics.horizontalAdvance(QString(code.size(), mask))));
    auto* reveal = new QPushButton(tr("显示密钥"), dialog);
    reveal->setCheckable(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QPushButton* saved = buttons->addButton(tr("我已单独保存"), QDialogButtonBox::AcceptRole);
    saved->setObjectName(QStringLiteral("recoveryKeySaved"));
    layout->addWidget(explanation);
    layout->addWidget(field);
    layout->addWidget(reveal);
    layout->addWidget(buttons);

    connect(reveal, &QPushButton::toggled, dialog, [field, reveal](bool shown) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setText(shown ? tr("隐藏密钥") : tr("显示密钥"));
    });
    // Only this button tells the client that the key has been dealt with. Closing the dialog in
    // another way leaves the client's pending key in place.
    connect(saved, &QPushButton::clicked, dialog, [this, dialog] {
        client->clearPendingRecoveryKey();
        dialog->accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // The key belongs to the account that was signed in when it came.
    const QString account = client->userId();
    // The dialog is the context object, so the connection ends with it. Signing out or switching
    // account changes userId() and closes the dialog without clearing the pending key.
    connect(client, &ChatClient::changed, dialog, [this, dialog, account] {
        if (client->userId() != account)
            dialog->reject();
    });
    LiveLanguage::attach(dialog);
    dialog->show();
}

// --- Saved credentials ------------------------------------------------------

void AccountPage::refreshCredentialButtons()
{
    if (!vault)
        return;
    // Depends on endpoint and typed name, so edits to either must call this again. It asks whether
    // a record exists, not whether its method works right now; unlockSaved() checks that.
    const bool saved = !vault->methods(endpoint(), ui->identity->text().trimmed()).isEmpty();
    ui->unlockCredential->setVisible(saved);
    ui->deleteCredential->setVisible(saved);
}

bool AccountPage::prepareRetain()
{
    // Runs even when nothing is to be saved. It clears the used pair, so a rejected password typed
    // by hand cannot remove a saved record.
    cancelPending();
    if (!ui->retainCredential->isChecked())
        return true;
    UnlockChoice choice = chooseUnlock(window(), *vault, {QStringLiteral("password")}, true);
    // An empty method means no choice was made. The sign-in stops rather than going on without
    // saving what the user asked to save.
    if (choice.method.isEmpty()) {
        setStatus(tr("未保存凭据，可取消勾选后手动登录。"));
        return false;
    }
    retainIdentity = ui->identity->text().trimmed();
    retainServer = endpoint();
    // Private copies, so that wipeSecrets() overwrites characters that neither the password field
    // nor the chooser shares.
    retainPassword = privateCopy(ui->password->text());
    retainMethod = choice.method;
    retainSecret = privateCopy(choice.secret);
    wipeText(choice.secret);
    return true;
}

void AccountPage::completeRetain()
{
    // Saves nothing if the form now shows another account or server than the one the credentials
    // were set aside for.
    if (retainMethod.isEmpty() || endpoint() != retainServer || ui->identity->text().trimmed() != retainIdentity)
        return;
    vault->store(retainServer, retainIdentity, client->userId(), retainPassword, retainMethod, retainSecret);
}

void AccountPage::unlockSaved()
{
    if (!applyServer())
        return;
    // Server and name are noted before the chooser opens and compared with the fields after it
    // closes.
    const QString server = endpoint();
    const QString name = ui->identity->text().trimmed();
    const QStringList methods = vault->methods(server, name);
    // none_of is true for an empty list as well, so a record that has vanished gives the same
    // message as one whose methods are all unsupported.
    if (std::none_of(methods.begin(), methods.end(), [this](const QString& method) { return vault->supports(method); })) {
        setStatus(tr("本机验证方式暂不可用，请手动输入账号密码。"));
        return;
    }
    UnlockChoice choice = chooseUnlock(window(), *vault, methods, false);
    if (choice.method.isEmpty())
        return;
    // The chooser ran its own event loop: the page may show another account by now.
    if (endpoint() == server && ui->identity->text().trimmed() == name) {
        // Set before unlock() is called, so that a signal sent from within the call already finds
        // them.
        unlockIdentity = name;
        unlockServer = server;
        ui->authStatus->setText(tr("正在验证本机身份…"));
        vault->unlock(server, name, choice.method, choice.secret);
    }
    wipeText(choice.secret);
}

void AccountPage::unlocked(const QString& accountPassword)
{
    // Wiping this copy at the end leaves the vault's own string alone.
    QString password = privateCopy(accountPassword);
    // Only the unlock the page still shows may sign in; the record's own identity is not trusted here.
    if (!unlockIdentity.isEmpty() && ui->identity->text().trimmed() == unlockIdentity && endpoint() == unlockServer
        && client->userId().isEmpty()) {
        ui->accountCard->setEnabled(false);
        // Noted before login(), so that credentialRejected() can tell which saved record failed
        // even if the answer comes during the call.
        usedIdentity = unlockIdentity;
        usedServer = unlockServer;
        client->login(unlockIdentity, password);
    }
    // Cleared whether or not a sign-in started, so one unlock leads to at most one login.
    unlockIdentity.clear();
    unlockServer.clear();
    wipeText(password);
}

void AccountPage::credentialRejected()
{
    // A password typed by hand leaves saved credentials alone.
    if (!usedIdentity.isEmpty() && endpoint() == usedServer)
        vault->forget(usedServer, usedIdentity);
    usedIdentity.clear();
    usedServer.clear();
    // The record may just have been forgotten, and the unlock and delete buttons must then
    // disappear.
    refreshCredentialButtons();
}

void AccountPage::savedCredentialRevoked()
{
    cancelPending();
    vault->forget(endpoint(), client->userId());
    refreshCredentialButtons();
}

void AccountPage::vaultFailed(const QString& reason)
{
    // Storing happens after sign-in, when this page may no longer be in view, so with a user
    // signed in the reason goes to the status bar as well.
    setStatus(reason);
    QMainWindow* host = mainWindowOf(this);
    if (host && !client->userId().isEmpty())
        host->statusBar()->showMessage(reason, vaultFailureMessageMs);
}

void AccountPage::vaultStored()
{
    refreshCredentialButtons();
    if (QMainWindow* host = mainWindowOf(this))
        host->statusBar()->showMessage(tr("登录凭据已保存到本机。"), storedMessageMs);
}

void AccountPage::deleteSaved()
{
    // Taken before the question, so that what is deleted is what the question named, even if the
    // fields change while it is open.
    const QString server = endpoint();
    const QString name = ui->identity->text().trimmed();
    const auto answer = Questions::question(window(), tr("删除本机凭据"),
                                            tr("删除此服务器上账号 %1 的本机登录凭据？").arg(name),
                                            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes)
        return;
    // Also drops credentials waiting to be saved; otherwise a sign-in still under way could store
    // the deleted record again.
    cancelPending();
    if (vault->forget(server, name)) {
        ui->authStatus->setText(tr("本机登录凭据已删除。"));
        refreshCredentialButtons();
    }
}

void AccountPage::identityEdited()
{
    // An unlock or retained password belongs to the previous name. The typed password stays,
    // unlike after a server change.
    cancelPending();
    ui->retainCredential->setChecked(false);
    refreshCredentialButtons();
}

// --- Colours ----------------------------------------------------------------

void AccountPage::applyStyle()
{
    const QPalette palette = QApplication::palette();
    const QColor highlight = palette.color(QPalette::Highlight);
    const SignInColours colours = signInColours(palette.color(QPalette::Base));

    // Each colour is adjusted against the background it is drawn on, with 4.5 for text and 3.0 for
    // the focus border, so fieldBackground has to be settled first.
    const QColor fieldText = contrastingColor(palette.color(QPalette::Text), colours.fieldBackground, 4.5);
    const QColor focus = contrastingColor(highlight, colours.fieldBackground, 3.0);
    // Border and padding add up to 9 pixels in both states, 1 + 8 normally and 2 + 7 with focus,
    // so the text does not move when a field gains focus.
    const QString fieldSheet =
        QStringLiteral("QLineEdit,QSpinBox {background-color:%1;color:%2;border:1px solid %3;border-radius:8px;"
                       "padding:8px;} QLineEdit:focus,QSpinBox:focus {border:2px solid %4;padding:7px;}")
            .arg(colours.fieldBackground.name(), fieldText.name(), colours.fieldBorder.name(), focus.name());
    const QColor placeholder =
        contrastingColor(palette.color(QPalette::PlaceholderText), colours.fieldBackground, 4.5);
    // Searches the whole page, so it also finds the editor inside the port's spin box, which is
    // skipped by comparing pointers.
    for (QLineEdit* field : findChildren<QLineEdit*>()) {
        if (field == ui->serverPort->findChild<QLineEdit*>())
            continue;  // styled with its spin box below
        field->setStyleSheet(fieldSheet);
        // The sheet sets no placeholder colour, so it goes through the field's palette, for all
        // colour groups.
        QPalette own = field->palette();
        own.setBrush(QPalette::All, QPalette::PlaceholderText, QBrush(placeholder));
        field->setPalette(own);
    }
    // The spin box draws the frame and padding; its editor would add them a second time and clip the digits.
    ui->serverPort->setStyleSheet(fieldSheet
                                  + QStringLiteral(" QSpinBox QLineEdit,QSpinBox QLineEdit:focus {border:0;padding:0;}"));

    const QColor buttonBackground = highlight.toRgb();
    const QColor buttonText = contrastingColor(palette.color(QPalette::HighlightedText), buttonBackground, 4.5);
    // Measured against the disabled button's own background, since the sheet below changes both
    // colours in that state.
    const QColor disabledText =
        contrastingColor(palette.color(QPalette::Disabled, QPalette::ButtonText), colours.disabledButton, 4.5);
    ui->loginButton->setStyleSheet(
        QStringLiteral("QPushButton#loginButton {background:%1;color:%2;border:0;border-radius:9px;padding:9px 14px;"
                       "font-weight:bold;} QPushButton#loginButton:disabled {background:%3;color:%4;}")
            .arg(buttonBackground.name(), buttonText.name(), colours.disabledButton.name(), disabledText.name()));

    // Recorded from the colours just applied, so the values follow each restyle.
    ui->loginButton->setProperty("textContrast", contrastRatio(buttonBackground, buttonText));
    ui->loginButton->setProperty("disabledContrast", contrastRatio(colours.disabledButton, disabledText));
    ui->identity->setProperty("textContrast", contrastRatio(colours.fieldBackground, fieldText));
    ui->identity->setProperty("boundaryContrast", contrastRatio(colours.fieldBackground, colours.fieldBorder));
}
