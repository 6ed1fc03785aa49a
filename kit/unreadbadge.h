#pragma once

#include <QLabel>

// A red pill with an unread count at the top-right corner of its host widget.
class UnreadBadge : public QLabel {
    Q_OBJECT

public:
    UnreadBadge(QWidget* host, const char* objectName);
    ~UnreadBadge() override;

    // Shows n ("99+" from 100); hidden at 0 or less.
    void setCount(int n);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    int count = -1;  // so that the first count always takes effect
};
