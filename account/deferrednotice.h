#pragma once

#include <QFrame>
#include <QJsonArray>
#include <QString>

class ChatClient;
class QEvent;
class QVBoxLayout;

// The line of a held sender: how many of its messages wait until the user verifies its
// new device, the sender named by the UID the windows show.
QString deferredLineText(int count, const QString& shownUid);

// Above a conversation: one line per sender whose messages there wait for the
// verification of a new device of theirs, each with a link that opens the
// contact-device verification on that sender. Hidden while nothing waits.
class DeferredNotice : public QFrame {
    Q_OBJECT

public:
    DeferredNotice(ChatClient& client, QWidget* parent);
    ~DeferredNotice() override;

    // The conversation shown beside the notice; an empty id shows nothing.
    void showConversation(bool group, const QString& conversationId);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refill();
    void verify(const QString& senderUid);

    ChatClient& client;
    QVBoxLayout* lines;
    bool group = false;
    QString conversation;
    QJsonArray shown;
};
