#include "account/accountpage.h"

#include "core/chatclient.h"

#include "buildsettings.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <limits>

namespace {

struct ServerAddress {
    bool valid = false;
    QString host;
    quint16 port = 0;
};

// A host name, IPv4 or IPv6 address, optionally with its own port.
ServerAddress normalizeServerAddress(const QString& text, int port)
{
    const QString trimmed = text.trimmed();
    QHostAddress address;
    if (address.setAddress(trimmed))
        return {port >= 1 && port <= 65535, address.toString(), quint16(port)};
    if (trimmed.isEmpty() || trimmed.contains(QLatin1Char('@')) || trimmed.endsWith(QLatin1Char(':')))
        return {};
    const QUrl url = QUrl::fromEncoded(("tls://" + trimmed).toUtf8(), QUrl::StrictMode);
    if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty() || !url.path().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return {};
    const int chosen = url.port(-1) == -1 ? port : url.port();
    if (chosen < 1 || chosen > 65535)
        return {};
    return {true, url.host(QUrl::FullyDecoded), quint16(chosen)};
}

QString formatEndpoint(const ServerAddress& address)
{
    const QString pattern = address.host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2")
                                                                     : QStringLiteral("%1:%2");
    return pattern.arg(address.host).arg(address.port);
}

// A decimal integer within the range of int, else 0.
int portFromText(const QString& text)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return 0;
    return int(value);
}

} // namespace

AccountPage::AccountPage(ChatClient& chatClient, QWidget* parent)
    : QWidget(parent)
    , client(&chatClient)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("AccountPage"));

    auto* pageLayout = new QGridLayout(this);
    pageLayout->setObjectName(QStringLiteral("pageLayout"));
    pageLayout->setRowStretch(0, 1);
    pageLayout->setRowStretch(2, 1);
    pageLayout->setColumnStretch(0, 1);
    pageLayout->setColumnStretch(1, 100);
    pageLayout->setColumnStretch(2, 1);

    accountCard = new QGroupBox(this);
    accountCard->setObjectName(QStringLiteral("accountCard"));
    accountCard->setMinimumWidth(0);
    accountCard->setMaximumWidth(450);
    pageLayout->addWidget(accountCard, 1, 1);
    auto* cardLayout = new QVBoxLayout(accountCard);
    cardLayout->setObjectName(QStringLiteral("cardLayout"));
    cardLayout->setSpacing(8);

    auto* loginHeading = new QHBoxLayout;
    auto* loginMark = new QLabel(accountCard);
    loginMark->setObjectName(QStringLiteral("loginMark"));
    loginMark->setFixedSize(36, 36);
    loginMark->setScaledContents(true);
    loginMark->setPixmap(QPixmap(QStringLiteral(":/icons/kivane.png")));
    auto* loginHeadingText = new QLabel(tr("Velmor · 登录"), accountCard);
    loginHeadingText->setObjectName(QStringLiteral("loginHeadingText"));
    QFont headingFont = loginHeadingText->font();
    if (headingFont.pointSizeF() > 0)
        headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    else
        headingFont.setPixelSize(qRound(headingFont.pixelSize() * 1.4));
    headingFont.setWeight(QFont::DemiBold);
    loginHeadingText->setFont(headingFont);
    loginHeading->addWidget(loginMark);
    loginHeading->addWidget(loginHeadingText, 1);
    cardLayout->addLayout(loginHeading);

    destination = new QLabel(accountCard);
    destination->setObjectName(QStringLiteral("destination"));
    destination->setTextFormat(Qt::PlainText);
    cardLayout->addWidget(destination);

    auto* identityLabel = new QLabel(tr("用户名或 UID"), accountCard);
    identity = new QLineEdit(accountCard);
    identity->setObjectName(QStringLiteral("identity"));
    identity->setMaxLength(128);
    identityLabel->setBuddy(identity);
    auto* passwordLabel = new QLabel(tr("密码"), accountCard);
    password = new QLineEdit(accountCard);
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    password->setMaxLength(256);
    passwordLabel->setBuddy(password);
    cardLayout->addWidget(identityLabel);
    cardLayout->addWidget(identity);
    cardLayout->addWidget(passwordLabel);
    cardLayout->addWidget(password);

    auto* actionLayout = new QHBoxLayout;
    loginButton = new QPushButton(tr("登录"), accountCard);
    loginButton->setObjectName(QStringLiteral("loginButton"));
    loginButton->setDefault(true);
    registerButton = new QPushButton(tr("注册新账号"), accountCard);
    registerButton->setObjectName(QStringLiteral("registerButton"));
    actionLayout->addWidget(loginButton);
    actionLayout->addWidget(registerButton);
    cardLayout->addLayout(actionLayout);

    connectionToggle = new QToolButton(accountCard);
    connectionToggle->setObjectName(QStringLiteral("connectionToggle"));
    connectionToggle->setText(tr("高级 · 服务器连接"));
    connectionToggle->setCheckable(true);
    connectionToggle->setAutoRaise(true);
    cardLayout->addWidget(connectionToggle);

    connectionSettings = new QWidget(accountCard);
    connectionSettings->setObjectName(QStringLiteral("connectionSettings"));
    auto* settingsLayout = new QFormLayout(connectionSettings);
    settingsLayout->setContentsMargins(0, 0, 0, 0);
    serverHost = new QLineEdit(connectionSettings);
    serverHost->setObjectName(QStringLiteral("serverHost"));
    serverPort = new QSpinBox(connectionSettings);
    serverPort->setObjectName(QStringLiteral("serverPort"));
    serverPort->setRange(1, 65535);
    serverPort->setValue(VELMOR_CHAT_PORT);
    servicePolicy = new QPushButton(tr("查看本服运营与投诉渠道"), connectionSettings);
    servicePolicy->setObjectName(QStringLiteral("servicePolicy"));
    settingsLayout->addRow(tr("地址"), serverHost);
    settingsLayout->addRow(tr("端口"), serverPort);
    settingsLayout->addRow(servicePolicy);
    connectionSettings->hide();
    cardLayout->addWidget(connectionSettings);

    enrollmentKey = new QLineEdit(accountCard);
    enrollmentKey->setObjectName(QStringLiteral("enrollmentKey"));
    enrollmentKey->setReadOnly(true);
    enrollmentKey->setAccessibleName(tr("本机申请公钥"));
    enrollmentKey->hide();
    cardLayout->addWidget(enrollmentKey);

    authStatus = new QLabel(accountCard);
    authStatus->setObjectName(QStringLiteral("authStatus"));
    authStatus->setTextFormat(Qt::PlainText);
    authStatus->setWordWrap(true);
    cardLayout->addWidget(authStatus);

    // The stored server, unless this run was started for another one.
    const QSettings settings;
    serverHost->setText(qEnvironmentVariableIsSet("VELMOR_SERVER_HOST")
                            ? qEnvironmentVariable("VELMOR_SERVER_HOST")
                            : settings.value("server/host", QStringLiteral(VELMOR_CHAT_HOST)).toString());
    serverPort->setValue(portFromText(qEnvironmentVariableIsSet("VELMOR_SERVER_PORT")
                                          ? qEnvironmentVariable("VELMOR_SERVER_PORT")
                                          : settings.value("server/port", VELMOR_CHAT_PORT).toString()));
    if (qEnvironmentVariableIsSet("VELMOR_CA_FILE")) {
        runCertificate = qEnvironmentVariable("VELMOR_CA_FILE").trimmed();
        runCertificateEndpoint = endpoint();
    }
    updateDestination();

    connect(serverHost, &QLineEdit::textChanged, this, &AccountPage::updateDestination);
    connect(serverPort, &QSpinBox::valueChanged, this, &AccountPage::updateDestination);
    connect(connectionToggle, &QToolButton::toggled, connectionSettings, &QWidget::setVisible);
    connect(identity, &QLineEdit::textChanged, this, [this] {
        enrollmentKey->clear();
        enrollmentKey->hide();
    });
    connect(loginButton, &QPushButton::clicked, this, [this] { submit(false); });
    connect(registerButton, &QPushButton::clicked, this, [this] { submit(true); });
    connect(password, &QLineEdit::returnPressed, this, [this] { submit(false); });
    connect(servicePolicy, &QPushButton::clicked, this, [this] {
        if (applyServer())
            client->requestServicePolicy();
    });
    connect(client, &ChatClient::deviceRequested, this, &AccountPage::deviceRequested);
    connect(client, &ChatClient::pendingLoginChanged, this, &AccountPage::pendingLoginChanged);
    connect(client, &ChatClient::servicePolicyReceived, this, &AccountPage::showServicePolicy);
    connect(client, &ChatClient::authenticated, this, &AccountPage::reset);
}

AccountPage::~AccountPage() = default;

void AccountPage::setStatus(const QString& text)
{
    accountCard->setEnabled(true);
    authStatus->setText(text);
}

QString AccountPage::endpoint() const
{
    const ServerAddress address = normalizeServerAddress(serverHost->text(), serverPort->value());
    return address.valid ? formatEndpoint(address) : QString();
}

void AccountPage::reset()
{
    password->clear();
    enrollmentKey->clear();
    enrollmentKey->hide();
    setStatus(QString());
}

void AccountPage::updateDestination()
{
    const QString shown = endpoint();
    const QString builtIn = formatEndpoint(normalizeServerAddress(QStringLiteral(VELMOR_CHAT_HOST), VELMOR_CHAT_PORT));
    destination->setVisible(shown != builtIn);
    destination->setText(shown.isEmpty() ? tr("请输入有效的服务器地址") : tr("服务器  %1").arg(shown));
}

bool AccountPage::applyServer()
{
    const ServerAddress address = normalizeServerAddress(serverHost->text(), serverPort->value());
    if (!address.valid) {
        setStatus(tr("地址应为域名、IPv4 或 IPv6，端口范围为 1–65535。"));
        return false;
    }
    const QString shown = formatEndpoint(address);
    // The certificate of this run belongs to the server it was given for.
    const QString certificate = shown == runCertificateEndpoint ? runCertificate : QString();
    const QString key = shown + "\n" + certificate;
    if (key != appliedServerKey) {
        client->setServer(address.host, address.port, certificate);
        appliedServerKey = key;
    }
    return true;
}

void AccountPage::submit(bool registering)
{
    if (!loginButton->isEnabled())
        return;  // an operation is under way
    const QString name = identity->text().trimmed();
    const QString secret = password->text();
    if (name.isEmpty() || secret.isEmpty()) {
        setStatus(tr("请输入账号和密码。"));
        return;
    }
    if (!applyServer())
        return;
    accountCard->setEnabled(false);
    authStatus->setText(registering ? tr("正在注册…") : tr("正在登录…"));
    if (registering)
        client->registerUser(name, secret);
    else
        client->login(name, secret);
}

void AccountPage::deviceRequested(const QString& fingerprint)
{
    accountCard->setEnabled(true);
    password->clear();
    if (client->pendingLogin().isEmpty()) {
        enrollmentKey->setText(fingerprint);
        enrollmentKey->show();
        authStatus->setText(tr("在已登录设备打开「账号 → 登录设备」，通过二维码、附近分享或独立公钥核对批准申请。批准后重新登录。也可使用账户恢复密钥换机。"));
    } else {
        enrollmentKey->hide();
        authStatus->setText(tr("请在已登录设备上核对本次申请。"));
    }
}

void AccountPage::pendingLoginChanged()
{
    const QString status = client->pendingLogin().value("status").toString();
    if (status == QLatin1String("rejected"))
        authStatus->setText(tr("登录申请已被拒绝。"));
    else if (status == QLatin1String("cancelled"))
        authStatus->setText(tr("登录申请已取消。"));
    else if (status == QLatin1String("expired"))
        authStatus->setText(tr("登录申请已过期，请重新申请。"));
}

void AccountPage::showServicePolicy(const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Information, tr("本服运营说明"), text, QMessageBox::Ok, window());
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}
