#pragma once

#include <QString>

class ChatClient;
class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

// The widgets of the join-request dialog that a refill redraws.
struct JoinRequestsView {
    QListWidget* list = nullptr;
    QLabel* empty = nullptr;
    QPushButton* approve = nullptr;
    QPushButton* reject = nullptr;
};

// Runs the modal list of pending join requests of the group, with approve and decline.
void openJoinRequests(ChatClient& client, QWidget* parent, const QString& gid);

// Lists the group's pending applicants again, keeping the selected one by uid.
void refillJoinRequests(ChatClient& client, const QString& gid, const JoinRequestsView& view);
