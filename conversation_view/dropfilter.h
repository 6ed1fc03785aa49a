#pragma once

#include <QObject>
#include <QString>

#include <functional>

class ChatClient;
class QMimeData;
class QWidget;

// Sends files dropped or pasted onto a window area as attachments of the
// conversation open there; ordinary text is left to the widgets.
class DropFilter : public QObject {
public:
    DropFilter(QWidget* rootWidget, ChatClient* client, bool group, std::function<QString()> conversationGetter);
    ~DropFilter() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void deliver(const QMimeData* data);

    QWidget* rootWidget;
    ChatClient* client;
    bool group;
    std::function<QString()> conversationGetter;
};

// Covers widget and every widget below it that exists now.
void installDropFilter(QWidget* widget, ChatClient* client, bool group, std::function<QString()> getter);
