#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class AccountPage;
class ChatClient;
class DeferredNotice;
class GroupWindow;
class QAbstractButton;
class QStackedWidget;
struct SettingsWidgets;
class UnreadBadge;
class Transcript;
class Ui_MainWindow;

// The program's one top-level window and the owner of the ChatClient: the
// sign-in page while nobody is signed in, else the chat page.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // How much the constructor builds. The program asks for the first page
    // first and shows it sooner: the rest follows once the window is on
    // screen, or earlier when anything needs it.
    enum class Build { Whole, FirstPageFirst };

    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(Build build, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Builds what the constructor left for later; nothing once all is built.
    void ensureComplete();
    bool isComplete() const { return complete; }

    // The peer uid of the conversation selected in the list; empty when none.
    QString currentConversation() const;
    // The selected conversation is in front of the user right now.
    bool conversationVisible() const;
    bool openGroupWindow(const QString& gid);
    // Brings the window in line with the client's state.
    void refresh();
    void setNotificationPreferences(bool enabled, bool quiet);

public slots:
    bool openConversation(const QString& account, bool group, const QString& conversation);
    void registerPushToken(const QString& platform, const QString& provider, const QString& token,
                           const QString& environment);
    void handlePushDenied();

signals:
    void notificationAccountChanged(QString account);
    void notificationPreferencesChanged(bool effectiveEnabled);
    void unreadCountChanged(int total);
    void messageNotificationRequested(QString account, bool group, QString conversation, int unread);
    void attentionRequested();
    void conversationOpened();

protected:
    bool event(QEvent* event) override;

private:
    // The menus of the menu bar, shown on every page.
    void installMenus();
    // Everything else: the chat page, the settings and what watches them.
    void buildRest();
    void completeOnFirstExposure();

    // The conversation list as one refresh reads it.
    struct ListedConversations {
        QJsonArray rows;            // the private rows, labelled for the list
        QList<QJsonObject> notify;  // the rows that ask for a notification
        int total = 0;
        int groupTotal = 0;
    };
    void followAccount(const QString& key);
    void showSignedOut();
    ListedConversations listConversations(const QString& uid, bool visible, bool effective);
    void showConversationRows(const QJsonArray& rows);

    void showFailure(const QString& reason);
    void logout();
    void copyUid();
    void applicationStateChanged(Qt::ApplicationState state);
    void recheckVisibility();
    void showSettings(bool shown);
    // Builds the settings page beside the messages (app/settingspage.cpp).
    void installSettings();
    SettingsWidgets buildSettings();
    void connectSettings(const SettingsWidgets& settings);
    void retranslateSettingsPage(const SettingsWidgets& settings);
    void refreshSettingsPage(const SettingsWidgets& settings);
    void submitPasswordChange(const SettingsWidgets& settings);
    void backToMessages();

    // The open conversation and the composer.
    void openCurrentConversation();
    void flushDraft();
    void typingChanged();
    void updateSendButton();
    void sendMessage();
    void filterSessions();
    // Shows the conversation with oneself ("message yourself").
    void showOwnConversation();
    // Narrow layout: chatShown tells whether the conversation pane is the one showing.
    void conversationPaneShown(bool chatShown);

    // Contact actions and people dialogs.
    void addFriend();
    void showFriendProfile();
    // Brings up the private conversation with a friend, as asked from a profile.
    void openFriendConversation(const QString& uid);
    void editRemark();
    void confirmDeleteFriend();
    void blockSelectedFriend();
    void verifyDeviceKeys();
    void showPeopleDialog(bool blocked);
    void showMessageRequests();

    bool complete = true;
    bool menusInstalled = false;
    bool completionQueued = false;
    QWidget* settingsStack = nullptr;
    QAbstractButton* settingsButton = nullptr;
    std::function<void()> resetPasswordFields;
    std::function<void()> retranslateSettings;
    std::unique_ptr<Ui_MainWindow> ui;
    ChatClient* client;
    QStackedWidget* pageStack;
    AccountPage* accountPage;
    QPointer<GroupWindow> groupWindow;
    Transcript* transcript = nullptr;
    DeferredNotice* deferredNotice = nullptr;
    QJsonArray lastRows;
    // The account whose loaded contacts made the list on screen.
    QString listAccount;
    // The open conversation and its peer's name, kept for while the contacts reload.
    QPair<QString, QString> openPeerName;
    QString currentUid;
    QString openPeer;
    QTimer draftTimer;
    QHash<QString, qint64> seenArrival;
    QString lastAccountKey;
    qint64 baselineArrival = 0;
    int lastUnread = -1;
    int lastEffective = -1;
    UnreadBadge* navigationBadge = nullptr;
    UnreadBadge* sessionsBadge = nullptr;
    UnreadBadge* groupsBadge = nullptr;
};
