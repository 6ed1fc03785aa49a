#pragma once

#include <QJsonObject>
#include <QString>

#include <map>

class ChatClient;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace Surfaces {
class Switch;
}

// What the group settings dialog keeps while it is open: the snapshots Save
// compares against, and the fields it reads.
struct GroupSettingsContext {
    ChatClient* client = nullptr;
    QDialog* dialog = nullptr;
    QWidget* content = nullptr;
    bool canManage = false;
    QString gid;
    QJsonObject record;  // the group as it was when the dialog opened
    QJsonObject policy;  // its "policy" then
    std::map<QString, Surfaces::Switch*> switches;  // policy key -> its switch
    QVBoxLayout* permissions = nullptr;
    QLineEdit* name = nullptr;
    QLabel* avatar = nullptr;
    QString shownAvatar;  // Base64 of the photo on show
    QPlainTextEdit* announcement = nullptr;
    QLineEdit* question = nullptr;
    QComboBox* pinned = nullptr;
    QSpinBox* slowSeconds = nullptr;
    // A stored pin or slow mode the chooser or spin box cannot show must not
    // come back changed, so these two go out only when the user touched them.
    bool pinTouched = false;
    bool slowTouched = false;
};

// Runs the modal dialog of the group's profile and permissions; editable only
// when canManage. Save sends the changed fields; photo changes go out at once.
void openGroupSettings(ChatClient& client, QWidget* parent, const QJsonObject& group, bool canManage);

// Adds one permission row: the caption and its switch, set from the policy.
void addPolicySwitch(GroupSettingsContext& context, const char* key, const QString& label);
// Shows the photo held as standard Base64 PNG, or "not set" when there is none usable.
void showGroupAvatar(const QString& base64, QLabel* label);
// Lists the group's delivered messages as pin choices, keeping the current choice
// (on the first fill, the stored pin).
void refillPinnedMessages(GroupSettingsContext& context);
// Save: sends the fields that differ from the snapshots and closes the dialog;
// does nothing while the name is blank.
void collectGroupEdit(GroupSettingsContext& context);
