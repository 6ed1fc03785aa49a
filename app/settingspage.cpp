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

#include <tuple>
#include <utility>

// The widgets of the settings page that its routines and connections reach.
struct SettingsWidgets {
    QToolButton* nav = nullptr;
    // Null when the narrow layout made no phone menu.
    QAction* phoneSettings = nullptr;
    // The content inside the scroll area, which is itself the stack's page. It counts as invisible
    // while the stack shows the messages.
    QWidget* page = nullptr;
    QPushButton* back = nullptr;
    QGroupBox* general = nullptr;
    QLabel* languageLabel = nullptr;
    QComboBox* language = nullptr;
    QCheckBox* notifications = nullptr;
    QGroupBox* account = nullptr;
    QToolButton* passwordOptions = nullptr;
    // The collapsible part; its visibility follows the checked state of passwordOptions.
    QWidget* passwordBody = nullptr;
    QLabel* currentLabel = nullptr;
    QLineEdit* current = nullptr;
    QLabel* freshLabel = nullptr;
    QLineEdit* fresh = nullptr;
    QLabel* repeatLabel = nullptr;
    QLineEdit* repeat = nullptr;
    QLabel* hint = nullptr;
    QPushButton* change = nullptr;
    // Shows failures the client reports while the page is visible.
    QLabel* status = nullptr;
};

namespace {

// The language label and choice and the notification switch.
QGroupBox* buildGeneralGroup(SettingsWidgets& settings)
{
    // Widgets are created without a parent here; adding them to the layout gives them to the
    // group, and the page takes the group later. Texts that depend on the language stay empty
    // until retranslateSettingsPage runs.
    auto* general = new QGroupBox;
    auto* generalLayout = new QVBoxLayout(general);
    auto* languageLabel = new QLabel;
    auto* language = new QComboBox;
    language->setObjectName(QStringLiteral("interfaceLanguage"));
    languageLabel->setBuddy(language);
    // This entry must stay at index 0, where retranslateSettingsPage writes its text. The other
    // entries name themselves in their own language and are not translated. The data strings are
    // the values that are stored and looked up again.
    language->addItem(QString(), QStringLiteral("system"));
    language->addItem(QStringLiteral("简体中文"), QStringLiteral("zh-Hans"));
    language->addItem(QStringLiteral("繁體中文"), QStringLiteral("zh-Hant"));
    language->addItem(QStringLiteral("English"), QStringLiteral("en"));
    auto* notifications = new QCheckBox;
    notifications->setObjectName(QStringLiteral("settingsNotifications"));
    generalLayout->addWidget(languageLabel);
    generalLayout->addWidget(language);
    generalLayout->addWidget(notifications);

    settings.general = general;
    settings.languageLabel = languageLabel;
    settings.language = language;
    settings.notifications = notifications;
    return general;
}

// The password section: a toggle over a body that starts collapsed.
QGroupBox* buildAccountGroup(SettingsWidgets& settings)
{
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
    // Builds one labelled password line, appends it to the body and returns both widgets. The
    // order of the calls below is therefore the order on screen.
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
    std::tie(settings.currentLabel, settings.current) = passwordField("settingsCurrentPassword");
    std::tie(settings.freshLabel, settings.fresh) = passwordField("settingsNewPassword");
    std::tie(settings.repeatLabel, settings.repeat) = passwordField("settingsRepeatPassword");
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
    // Hidden explicitly, so showing the page later does not reveal it. This matches the unchecked
    // toggle and its right arrow.
    body->hide();
    accountLayout->addWidget(body);

    settings.account = account;
    settings.passwordOptions = options;
    settings.passwordBody = body;
    settings.hint = hint;
    settings.change = change;
    settings.status = status;
    return account;
}

// Collapses the password section and forgets what was typed into it.
void resetPasswordSection(const SettingsWidgets& settings)
{
    // Unchecking emits toggled only if the section was open, and that handler clears the fields as
    // well. The loop below covers a section that was already closed.
    settings.passwordOptions->setChecked(false);
    for (QLineEdit* field : {settings.current, settings.fresh, settings.repeat})
        field->clear();
    settings.status->clear();
}

} // namespace

// Builds the page first, since the closures copy the struct and would otherwise hold null
// pointers. The copies contain just pointers, so they all reach the same widgets. Texts and state
// are filled in last, through the same routines that later language and client changes use.
void MainWindow::installSettings()
{
    const SettingsWidgets settings = buildSettings();
    resetPasswordFields = [settings] { resetPasswordSection(settings); };
    retranslateSettings = [this, settings] { retranslateSettingsPage(settings); };
    connectSettings(settings);
    retranslateSettings();
    refreshSettingsPage(settings);
}

// Puts the messages and the settings page into one stack beside the navigation
// rail, with the entries that open the settings.
SettingsWidgets MainWindow::buildSettings()
{
    SettingsWidgets settings;
    // The order of insertion matters: the messages become index 0 and the settings index 1, and
    // showSettings switches by these numbers.
    auto* stack = new QStackedWidget(ui->body);
    settingsStack = stack;

    auto* messagesPage = new QWidget;
    auto* messagesLayout = new QHBoxLayout(messagesPage);
    messagesLayout->setContentsMargins(0, 0, 0, 0);
    messagesLayout->setSpacing(0);
    // Both panels are taken out of the old layout before the new one adopts them, so that a single
    // layout manages each panel.
    ui->columnsLayout->removeWidget(ui->sessionPanel);
    ui->columnsLayout->removeWidget(ui->chatPanel);
    messagesLayout->addWidget(ui->sessionPanel);
    messagesLayout->addWidget(ui->chatPanel, 1);
    stack->addWidget(messagesPage);
    // The stack takes the place right behind the navigation rail, with the stretch that lets it
    // fill the remaining width.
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
    settings.nav = nav;

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page follow the width of the viewport. Without it the page would keep its own size,
    // and with the horizontal bar switched off the excess could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(16, 12, 16, 18);
    pageLayout->setSpacing(14);
    settings.page = page;

    auto* back = new QPushButton;
    back->setObjectName(QStringLiteral("settingsBack"));
    back->setFlat(true);
    back->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    pageLayout->addWidget(back, 0, Qt::AlignLeft);
    settings.back = back;

    // Both builders also write their widgets into settings, so they must run before the struct is
    // returned and copied.
    pageLayout->addWidget(buildGeneralGroup(settings));
    pageLayout->addWidget(buildAccountGroup(settings));
    pageLayout->addStretch();

    scroll->setWidget(page);
    stack->addWidget(scroll);

    // The entry is added just where a phone menu exists; otherwise the pointer stays null, and
    // later uses test it.
    if (auto* phoneMenu = findChild<QToolButton*>(QStringLiteral("phoneMenu")); phoneMenu && phoneMenu->menu()) {
        settings.phoneSettings = phoneMenu->menu()->addAction(QString());
        settings.phoneSettings->setObjectName(QStringLiteral("phoneSettings"));
    }
    return settings;
}

void MainWindow::connectSettings(const SettingsWidgets& settings)
{
    // activated reports choices made by the user but not setCurrentIndex, so selecting the stored
    // language during a retranslation does not set it again.
    connect(settings.language, &QComboBox::activated, this, [this, language = settings.language](int index) {
        if (!setInterfaceLanguage(language->itemData(index).toString()))
            statusBar()->showMessage(tr("语言资源未能加载。"), 6000);
    });
    connect(settings.passwordOptions, &QToolButton::toggled, settings.passwordBody,
            [options = settings.passwordOptions, body = settings.passwordBody](bool on) {
                body->setVisible(on);
                options->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
                // Collapsing the section drops what was typed, so hidden password fields do not
                // keep their contents.
                if (!on) {
                    for (QLineEdit* field : body->findChildren<QLineEdit*>())
                        field->clear();
                }
            });
    const auto refreshPage = [this, settings] { refreshSettingsPage(settings); };
    // Typing in one of the fields re-evaluates the button, because it depends on all three.
    for (QLineEdit* field : {settings.current, settings.fresh, settings.repeat})
        connect(field, &QLineEdit::textChanged, this, refreshPage);
    connect(client, &ChatClient::changed, this, refreshPage);
    // toggled also fires on setChecked, which is why refreshSettingsPage blocks it. The stored
    // quiet setting is passed along unchanged, since the call sets both values together.
    connect(settings.notifications, &QCheckBox::toggled, this, [this](bool on) {
        client->setNotificationPreferences(on, client->store().value("notificationsQuiet").toBool(false));
    });
    connect(settings.change, &QPushButton::clicked, this, [this, settings] { submitPasswordChange(settings); });
    connect(client, &ChatClient::failed, this,
            [page = settings.page, status = settings.status](const QString& reason) {
                // The client reports failures of other operations through the same signal; while
                // the messages are shown they are kept out of this label.
                if (page->isVisible())
                    status->setText(reason);
            });
    connect(settings.nav, &QToolButton::clicked, this, [this] { showSettings(true); });
    if (settings.phoneSettings)
        connect(settings.phoneSettings, &QAction::triggered, this, [this] { showSettings(true); });
    connect(settings.back, &QPushButton::clicked, this, [this] { backToMessages(); });
    connect(ui->chatNav, &QToolButton::clicked, this, [this] { backToMessages(); });
}

// Sets every translated text of the page, so running it again after a language change is enough to
// update it. It leaves the password fields and the notification state alone.
void MainWindow::retranslateSettingsPage(const SettingsWidgets& settings)
{
    settings.nav->setToolTip(tr("设置"));
    settings.nav->setAccessibleName(tr("设置"));
    if (settings.phoneSettings)
        settings.phoneSettings->setText(tr("设置"));
    settings.back->setText(tr("返回消息"));
    settings.general->setTitle(tr("通用设置"));
    settings.account->setTitle(tr("账号设置"));
    settings.passwordOptions->setText(tr("修改密码"));
    settings.languageLabel->setText(tr("界面语言"));
    {
        QComboBox* language = settings.language;
        const QSignalBlocker blocker(language);
        language->setAccessibleName(settings.languageLabel->text());
        // Index 0 is the entry created with an empty text.
        language->setItemText(0, tr("跟随系统"));
        // The stored value must match an entry's data exactly. An unknown value gives index -1,
        // and the box then shows no choice.
        language->setCurrentIndex(
            language->findData(storedLanguage(), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
    }
    settings.notifications->setText(tr("新消息系统通知"));
    settings.currentLabel->setText(tr("当前密码"));
    settings.freshLabel->setText(tr("新密码"));
    settings.repeatLabel->setText(tr("再次输入新密码"));
    settings.hint->setText(tr("新密码需包含 12 至 128 个字符。修改后，所有设备都需要重新登录。"));
    settings.change->setText(tr("修改密码"));
}

void MainWindow::refreshSettingsPage(const SettingsWidgets& settings)
{
    // The button needs a signed-in user, a current password and two equal, non-empty new ones.
    // While the repetition is still one character short, it stays disabled.
    settings.change->setEnabled(!client->userId().isEmpty() && !settings.current->text().isEmpty()
                                && !settings.fresh->text().isEmpty()
                                && settings.fresh->text() == settings.repeat->text());
    // Without the blocker, showing the stored value would emit toggled and write it back to the
    // client as if the user had chosen it. A missing value counts as switched on.
    const QSignalBlocker blocker(settings.notifications);
    settings.notifications->setChecked(client->store().value("notificationsEnabled").toBool(true));
}

void MainWindow::submitPasswordChange(const SettingsWidgets& settings)
{
    // The session can end while the page is open. showSettings then clears the fields and leads
    // back to the first page.
    if (client->userId().isEmpty()) {
        showSettings(false);
        return;
    }
    client->changePassword(settings.current->text(), settings.fresh->text());
    // Clearing comes after the call has received the texts. It also triggers textChanged, which
    // disables the button until new input is complete.
    for (QLineEdit* field : {settings.current, settings.fresh, settings.repeat})
        field->clear();
    settings.status->clear();
}

// Undoes what opening the settings did to the client: the conversation on screen becomes active
// again and is marked as read, as it is visible once more. The chat navigation button also leads
// here, so it may run when the settings are not open.
void MainWindow::backToMessages()
{
    showSettings(false);
    if (conversationVisible()) {
        client->setActiveConversation(false, currentConversation());
        client->markRead(false, currentConversation());
    }
}

void MainWindow::showSettings(bool shown)
{
    // The stack is missing until buildSettings has run; calls before that do nothing.
    auto* stack = qobject_cast<QStackedWidget*>(settingsStack);
    if (!stack)
        return;
    // Without a signed-in user, a request to show the settings takes the other branch and ends on
    // the messages.
    if (shown && !client->userId().isEmpty()) {
        // No conversation counts as active while the settings cover it. The draft is flushed
        // before the page changes.
        client->setActiveConversation(false, QString());
        flushDraft();
        stack->setCurrentIndex(1);
    } else {
        // Leaving the page also wipes typed passwords. The hook is empty until installSettings has
        // set it.
        if (resetPasswordFields)
            resetPasswordFields();
        stack->setCurrentIndex(0);
    }
    // This is the outer stack, not the one switched above; a signed-out user is sent to its first
    // page.
    if (client->userId().isEmpty())
        pageStack->setCurrentIndex(0);
}
