#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

class ChatClient;
class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

// The moderation cases window: the user's own decisions and appeals, and for
// moderators the pending reports and appeals. Non-modal; deleted when closed,
// and closed when the account it opened for is gone.
class Cases : public QDialog {
    Q_OBJECT

public:
    Cases(QWidget* parent, ChatClient& client);
    ~Cases() override;

    // A moderation request whose reply reaches done only while this window and its
    // account live and the server said "ok"; any refusal goes to the status line.
    void call(const QString& op, const QJsonObject& request, std::function<void(const QJsonObject&)> done);
    // Lists the current mode's records.
    void load();
    // Shows the current record.
    void select();
    // Appeals, decides or reviews the current record.
    void submit();
    // Saves the chosen evidence attachment after download and verification.
    void saveCaseAttachment();

private:
    QString mode() const;
    QJsonObject currentEntry() const;
    void exported(const QString& receipt, const QString& blob, bool ok);
    void checkAccount();

    ChatClient& client;
    const QString account;
    int generation = 0;
    QStringList subjects;

    QComboBox* modes;
    QListWidget* list;
    QPlainTextEdit* text;
    QComboBox* attachments;
    QPushButton* save;
    QLabel* status;
    QPushButton* refresh;
    QPushButton* send;
};

// Opens a new cases window beside parent and returns at once.
void openCases(QWidget* parent, ChatClient& client);
