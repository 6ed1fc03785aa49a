#include "app/conversationmenu.h"

#include "app/historysearch.h"
#include "core/chatclient.h"
#include "kit/livelanguage.h"
#include "kit/question.h"

#include <QAction>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPair>

#include <memory>

namespace {

// The disappearing-message choices, in seconds.
struct ExpiryChoice {
    const char* text;
    int seconds;
};

constexpr ExpiryChoice expiryChoices[] = {
    {QT_TRANSLATE_NOOP("QObject", "保留消息"), 0},
    {QT_TRANSLATE_NOOP("QObject", "1 分钟"), 60},
    {QT_TRANSLATE_NOOP("QObject", "1 小时"), 3600},
    {QT_TRANSLATE_NOOP("QObject", "1 天"), 86400},
    {QT_TRANSLATE_NOOP("QObject", "7 天"), 604800},
};

void askExpiry(QMainWindow& window, ChatClient& client, const QString& conversation)
{
    if (conversation.isEmpty())
        return;
    const int currentSeconds = client.conversationOptions(false, conversation).value("expireSeconds").toInt(0);
    QStringList texts;
    int selected = 0;
    for (const ExpiryChoice& choice : expiryChoices) {
        if (choice.seconds == currentSeconds)
            selected = int(texts.size());
        texts << QObject::tr(choice.text);
    }
    bool accepted = false;
    const QString chosen = Questions::getItem(&window, QObject::tr("此后发送的消息"), QObject::tr("从发送起保留多久"),
                                              texts, selected, false, &accepted);
    const qsizetype index = texts.indexOf(chosen);
    if (!accepted || index < 0)
        return;
    client.setConversationOption(false, conversation, QStringLiteral("expireSeconds"),
                                 expiryChoices[index].seconds);
}

} // namespace

void installConversationMenu(QMainWindow& window, ChatClient& client, std::function<QString()> currentConversation,
                             std::function<void()> showOwnConversation)
{
    QMenu* menu = window.menuBar()->addMenu(QObject::tr("会话"));
    menu->menuAction()->setEnabled(false);

    QAction* self = menu->addAction(QObject::tr("发给自己"));
    self->setObjectName(QStringLiteral("selfConversation"));
    QObject::connect(self, &QAction::triggered, menu, [showOwnConversation] { showOwnConversation(); });

    QAction* search = menu->addAction(QObject::tr("搜索聊天记录…"));
    search->setObjectName(QStringLiteral("searchHistory"));
    QObject::connect(search, &QAction::triggered, menu,
                     [&window, &client] { openHistorySearch(&window, client, false); });
    QAction* favorites = menu->addAction(QObject::tr("我的收藏…"));
    QObject::connect(favorites, &QAction::triggered, menu,
                     [&window, &client] { openHistorySearch(&window, client, true); });

    QAction* notifications = menu->addAction(QObject::tr("新消息系统通知"));
    notifications->setObjectName(QStringLiteral("systemMessageNotifications"));
    notifications->setCheckable(true);
    QObject::connect(notifications, &QAction::triggered, menu, [&client](bool on) {
        client.setNotificationPreferences(on, client.store().value("notificationsQuiet").toBool(false));
    });
    menu->addSeparator();

    auto toggles = std::make_shared<QList<QPair<QAction*, QString>>>();
    auto addToggle = [&](const QString& text, const QString& key) {
        QAction* toggle = menu->addAction(text);
        toggle->setObjectName("conversation_" + key);
        toggle->setCheckable(true);
        QObject::connect(toggle, &QAction::triggered, menu, [&client, currentConversation, key](bool on) {
            client.setConversationOption(false, currentConversation(), key, on);
        });
        toggles->append({toggle, key});
    };
    addToggle(QObject::tr("置顶此私聊"), QStringLiteral("pinned"));
    addToggle(QObject::tr("消息免打扰"), QStringLiteral("muted"));
    addToggle(QObject::tr("发送已读回执"), QStringLiteral("readReceipts"));
    addToggle(QObject::tr("共享输入状态"), QStringLiteral("typing"));

    QAction* unread = menu->addAction(QObject::tr("标记未读"));
    unread->setObjectName(QStringLiteral("markUnread"));
    QObject::connect(unread, &QAction::triggered, menu,
                     [&client, currentConversation] { client.markUnread(false, currentConversation()); });
    QAction* expiry = menu->addAction(QObject::tr("定时消失…"));
    QObject::connect(expiry, &QAction::triggered, menu, [&window, &client, currentConversation] {
        askExpiry(window, client, currentConversation());
    });

    QObject::connect(&client, &ChatClient::changed, menu, [menu, notifications, &client] {
        const bool signedIn = !client.userId().isEmpty();
        menu->menuAction()->setEnabled(signedIn);
        notifications->setChecked(signedIn && client.store().value("notificationsEnabled").toBool(true));
    });
    QObject::connect(menu, &QMenu::aboutToShow, menu, [&client, currentConversation, toggles, unread, expiry] {
        const QString conversation = currentConversation();
        const QJsonObject options = client.conversationOptions(false, conversation);
        for (const auto& [toggle, key] : *toggles) {
            toggle->setEnabled(!conversation.isEmpty());
            toggle->setChecked(options.value(key).toBool(false));
        }
        unread->setEnabled(!conversation.isEmpty());
        expiry->setEnabled(!conversation.isEmpty());
    });

    // Its texts are the QObject context's: a language switch must find the same
    // entries the menu was built from, not those of the window holding it.
    LiveLanguage::markContext(menu, "QObject");
    LiveLanguage::markContext(menu->menuAction(), "QObject");
    for (QAction* action : menu->actions())
        LiveLanguage::markContext(action, "QObject");
}
