#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

class BannerWrap;
class ChatClient;
class DeferredNotice;
class QAction;
class QEvent;
class QListWidget;
class QMenu;
class Transcript;
class Ui_GroupWindow;

// The current item's Qt::UserRole text, or empty without a current item.
QString currentRowId(QListWidget* list);

// The group chats: the list, the selected group's view and composer, and its members.
class GroupWindow : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(GroupWindow)

public:
    GroupWindow(ChatClient& client, QWidget* parent);
    ~GroupWindow() override;

    bool selectGroup(const QString& gid);
    bool isShowingGroup(const QString& gid) const;
    QString currentGroupId() const;
    QString currentMemberId() const;

    // Opens the private conversation with a friend, for the window that owns this one.
    std::function<void(const QString& uid)> openPrivateChat;

protected:
    bool event(QEvent* event) override;

private:
    // Construction: the views, the "manage" menu and its entries, the controls,
    // and what the window follows around it.
    void buildViews();
    QAction* buildManageMenu();
    void connectManageMenu(QAction* markUnreadAction);
    void connectControls();
    void installWatchers();

    void refreshGroupList();
    void refreshGroup();
    void refreshMembers();
    void updateComposer();
    void saveDraft();
    void sendMessage();
    void pickMentions();
    void updateActions();
    QAction* addOptionAction(QMenu* menu, QWidget* window, const QString& text, const QString& key);
    void applicationStateChanged(Qt::ApplicationState state);
    void listClicked();
    void conversationShown(bool shown);
    void retranslateComputed();
    void clearActive();

    void createGroup();
    void showInvitations();
    void inviteFriend();
    void messageMember();
    void muteMember();
    void askRemoveMember();
    void askTransferGroup();

    ChatClient& client;
    Ui_GroupWindow* ui;
    QAction* inviteMemberAction = nullptr;
    QAction* removeMemberAction = nullptr;
    QAction* promoteMemberAction = nullptr;
    QAction* demoteMemberAction = nullptr;
    QAction* transferGroupAction = nullptr;
    QAction* leaveGroupAction = nullptr;
    QAction* dissolveGroupAction = nullptr;
    QJsonArray lastGroups;
    QJsonArray lastGroupRows;
    QJsonObject currentGroup;
    QString shownGroupId;
    Transcript* transcript = nullptr;
    QAction* memberProfileAction = nullptr;
    QAction* messageMemberAction = nullptr;
    QAction* groupSettingsAction = nullptr;
    QAction* joinRequestsAction = nullptr;
    QAction* inviteLinkAction = nullptr;
    QAction* muteMemberAction = nullptr;
    QAction* unmuteMemberAction = nullptr;
    QAction* mentionsOnlyAction = nullptr;
    QStringList mentions;
    QAction* pinnedAction = nullptr;
    QAction* mutedAction = nullptr;
    QAction* typingAction = nullptr;
    QAction* readReceiptsAction = nullptr;
    QAction* reportGroupAction = nullptr;
    bool activeMarked = false;
    BannerWrap* bannerWrap = nullptr;
    DeferredNotice* deferredNotice = nullptr;
};

// Asks before leaving or disbanding the selected group.
void confirmLeaveGroup(GroupWindow* window, ChatClient& client, const QString& gid, const QString& name, bool disband);
