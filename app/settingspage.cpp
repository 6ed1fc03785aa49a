// The settings page of the main window: interface language, system
// notifications and the password change.

#include "app/mainwindow.h"
#include "core/chatclient.h"
#include "kit/interfacelanguage.h"

#include "ui_mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

void MainWindow::installSettings()
{
    auto* stack = new QStackedWidget(ui->body);
    settingsStack = stack;

    auto* messagesPage = new QWidget;
    auto* messagesLayout = new QHBoxLayout(messagesPage);
    messagesLayout->setContentsMargins(0, 0, 0, 0);
    messagesLayout->setSpacing(0);
    ui->columnsLayout->removeWidget(ui->sessionPanel);
    ui->columnsLayout->removeWidget(ui->chatPanel);
    messagesLayout->addWidget(ui->sessionPanel);
    messagesLayout->addWidget(ui->chatPanel, 1);
    stack->addWidget(messagesPage);
    ui->columnsLayout->insertWidget(ui->columnsLayout->indexOf(ui->navRail) + 1, stack, 1);

    auto* nav = new QToolButton(ui->navRail);
    nav->setObjectName(QStringLiteral("settingsNav"));
    nav->setText(QString(QChar(0x2699)));
    QFont gearFont = nav->font();
    gearFont.setPixelSize(24);
    nav->setFont(gearFont);
    nav->setFixedSize(42, 42);
    ui->navigationLayout->insertWidget(1, nav);
    settingsButton = nav;

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(16, 12, 16, 18);
    pageLayout->setSpacing(14);

    auto* back = new QPushButton;
    back->setObjectName(QStringLiteral("settingsBack"));
    back->setFlat(true);
    back->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    pageLayout->addWidget(back, 0, Qt::AlignLeft);

    auto* general = new QGroupBox;
    auto* generalLayout = new QVBoxLayout(general);
    auto* languageLabel = new QLabel;
    auto* language = new QComboBox;
    language->setObjectName(QStringLiteral("interfaceLanguage"));
    languageLabel->setBuddy(language);
    language->addItem(QString(), QStringLiteral("system"));
    language->addItem(QStringLiteral("简体中文"), QStringLiteral("zh-Hans"));
    language->addItem(QStringLiteral("繁體中文"), QStringLiteral("zh-Hant"));
    language->addItem(QStringLiteral("English"), QStringLiteral("en"));
    auto* notifications = new QCheckBox;
    notifications->setObjectName(QStringLiteral("settingsNotifications"));
    generalLayout->addWidget(languageLabel);
    generalLayout->addWidget(language);
    generalLayout->addWidget(notifications);
    pageLayout->addWidget(general);

    auto* account = new QGroupBox;
    auto* accountLayout = new QVBoxLayout(account);
    auto* options = new QToolButton;
    options->setObjectName(QStringLiteral("settingsPasswordOptions"));
    options->setAutoRaise(true);
    options->setCheckable(true);
    options->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    options->setArrowType(Qt::RightArrow);
    accountLayout->addWidget(options, 0, Qt::AlignLeft);
    auto* body = new QWidget;
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 4, 0, 0);
    auto passwordField = [bodyLayout](const char* name) {
        auto* label = new QLabel;
        auto* field = new QLineEdit;
        field->setObjectName(QLatin1String(name));
        field->setEchoMode(QLineEdit::Password);
        label->setBuddy(field);
        bodyLayout->addWidget(label);
        bodyLayout->addWidget(field);
        return std::pair{label, field};
    };
    const auto [currentLabel, current] = passwordField("settingsCurrentPassword");
    const auto [freshLabel, fresh] = passwordField("settingsNewPassword");
    const auto [repeatLabel, repeat] = passwordField("settingsRepeatPassword");
    auto* hint = new QLabel;
    hint->setWordWrap(true);
    bodyLayout->addWidget(hint);
    auto* change = new QPushButton;
    change->setObjectName(QStringLiteral("settingsChangePassword"));
    bodyLayout->addWidget(change);
    auto* status = new QLabel;
    status->setWordWrap(true);
    status->setTextFormat(Qt::PlainText);
    bodyLayout->addWidget(status);
    body->hide();
    accountLayout->addWidget(body);
    pageLayout->addWidget(account);
    pageLayout->addStretch();

    scroll->setWidget(page);
    stack->addWidget(scroll);

    QAction* phoneSettings = nullptr;
    if (auto* phoneMenu = findChild<QToolButton*>(QStringLiteral("phoneMenu")); phoneMenu && phoneMenu->menu()) {
        phoneSettings = phoneMenu->menu()->addAction(QString());
        phoneSettings->setObjectName(QStringLiteral("phoneSettings"));
    }

    resetPasswordFields = [options, current, fresh, repeat, status] {
        options->setChecked(false);
        for (QLineEdit* field : {current, fresh, repeat})
            field->clear();
        status->clear();
    };

    retranslateSettings = [=, this] {
        nav->setToolTip(tr("设置"));
        nav->setAccessibleName(tr("设置"));
        if (phoneSettings)
            phoneSettings->setText(tr("设置"));
        back->setText(tr("返回消息"));
        general->setTitle(tr("通用设置"));
        account->setTitle(tr("账号设置"));
        options->setText(tr("修改密码"));
        languageLabel->setText(tr("界面语言"));
        {
            const QSignalBlocker blocker(language);
            language->setAccessibleName(languageLabel->text());
            language->setItemText(0, tr("跟随系统"));
            language->setCurrentIndex(language->findData(storedLanguage(), Qt::UserRole, Qt::MatchExactly
                                                                                         | Qt::MatchCaseSensitive));
        }
        notifications->setText(tr("新消息系统通知"));
        currentLabel->setText(tr("当前密码"));
        freshLabel->setText(tr("新密码"));
        repeatLabel->setText(tr("再次输入新密码"));
        hint->setText(tr("新密码需包含 12 至 128 个字符。修改后，所有设备都需要重新登录。"));
        change->setText(tr("修改密码"));
    };

    auto refreshPage = [this, current, fresh, repeat, change, notifications] {
        change->setEnabled(!client->userId().isEmpty() && !current->text().isEmpty() && !fresh->text().isEmpty()
                           && fresh->text() == repeat->text());
        const QSignalBlocker blocker(notifications);
        notifications->setChecked(client->store().value("notificationsEnabled").toBool(true));
    };

    connect(language, &QComboBox::activated, this, [this, language](int index) {
        if (!setInterfaceLanguage(language->itemData(index).toString()))
            statusBar()->showMessage(tr("语言资源未能加载。"), 6000);
    });
    connect(options, &QToolButton::toggled, body, [options, body](bool on) {
        body->setVisible(on);
        options->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        if (!on) {
            for (QLineEdit* field : body->findChildren<QLineEdit*>())
                field->clear();
        }
    });
    for (QLineEdit* field : {current, fresh, repeat})
        connect(field, &QLineEdit::textChanged, this, refreshPage);
    connect(client, &ChatClient::changed, this, refreshPage);
    connect(notifications, &QCheckBox::toggled, this, [this](bool on) {
        client->setNotificationPreferences(on, client->store().value("notificationsQuiet").toBool(false));
    });
    connect(change, &QPushButton::clicked, this, [this, current, fresh, repeat, status] {
        if (client->userId().isEmpty()) {
            showSettings(false);
            return;
        }
        client->changePassword(current->text(), fresh->text());
        for (QLineEdit* field : {current, fresh, repeat})
            field->clear();
        status->clear();
    });
    connect(client, &ChatClient::failed, this, [page, status](const QString& reason) {
        if (page->isVisible())
            status->setText(reason);
    });
    connect(nav, &QToolButton::clicked, this, [this] { showSettings(true); });
    if (phoneSettings)
        connect(phoneSettings, &QAction::triggered, this, [this] { showSettings(true); });
    auto backToMessages = [this] {
        showSettings(false);
        if (conversationVisible()) {
            client->setActiveConversation(false, currentConversation());
            client->markRead(false, currentConversation());
        }
    };
    connect(back, &QPushButton::clicked, this, backToMessages);
    connect(ui->chatNav, &QToolButton::clicked, this, backToMessages);

    retranslateSettings();
    refreshPage();
}

void MainWindow::showSettings(bool shown)
{
    auto* stack = qobject_cast<QStackedWidget*>(settingsStack);
    if (!stack)
        return;
    if (shown && !client->userId().isEmpty()) {
        client->setActiveConversation(false, QString());
        flushDraft();
        stack->setCurrentIndex(1);
    } else {
        if (resetPasswordFields)
            resetPasswordFields();
        stack->setCurrentIndex(0);
    }
    if (client->userId().isEmpty())
        pageStack->setCurrentIndex(0);
}
