#pragma once

#include <QTextEdit>

// The composer of both chat windows: plain text, with the placeholder drawn in
// the chat colours and kept hidden while an input method is composing.
class ChatEditor : public QTextEdit {
    Q_OBJECT

public:
    explicit ChatEditor(QWidget* parent = nullptr);
    ~ChatEditor() override;

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    bool composing = false;
};
