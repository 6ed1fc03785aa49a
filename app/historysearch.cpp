#include "app/historysearch.h"

#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/question.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

void openHistorySearch(QWidget* parent, ChatClient& client, bool favoritesOnly)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(favoritesOnly ? QObject::tr("我的收藏") : QObject::tr("搜索聊天记录"));
    auto* layout = new QVBoxLayout(&dialog);

    auto* query = new QLineEdit(&dialog);
    query->setObjectName(QStringLiteral("historyQuery"));
    query->setPlaceholderText(QObject::tr("搜索本机可见正文"));
    layout->addWidget(query);

    auto* filters = new QHBoxLayout;
    auto* dated = new QCheckBox(QObject::tr("限定日期"), &dialog);
    const QDate today = QDate::currentDate();
    auto* lower = new QDateEdit(today.addDays(-30), &dialog);
    auto* upper = new QDateEdit(today, &dialog);
    lower->setCalendarPopup(true);
    upper->setCalendarPopup(true);
    auto* kind = new QComboBox(&dialog);
    kind->addItem(QObject::tr("全部类型"), QString());
    kind->addItem(QObject::tr("文字"), QStringLiteral("text"));
    kind->addItem(QObject::tr("图片"), QStringLiteral("image"));
    kind->addItem(QObject::tr("文件"), QStringLiteral("file"));
    kind->addItem(QObject::tr("语音"), QStringLiteral("voice"));
    auto* favorites = new QCheckBox(QObject::tr("仅收藏"), &dialog);
    favorites->setChecked(favoritesOnly);
    for (QWidget* widget : std::initializer_list<QWidget*>{dated, lower, upper, kind, favorites})
        filters->addWidget(widget);
    layout->addLayout(filters);

    auto* results = new QListWidget(&dialog);
    results->setObjectName(QStringLiteral("historyResults"));
    results->setWordWrap(true);
    layout->addWidget(results);
    auto* more = new QPushButton(QObject::tr("查看更多"), &dialog);
    layout->addWidget(more);

    int limit = 80;
    const auto search = [&] {
        if (client.userId().isEmpty()) {
            dialog.reject();
            return;
        }
        qint64 from = 0;
        qint64 to = 0;
        if (dated->isChecked()) {
            from = lower->date().startOfDay().toSecsSinceEpoch();
            to = upper->date().addDays(1).startOfDay().toSecsSinceEpoch() - 1;
        }
        const QJsonArray found = client.searchMessages(query->text(), from, to, favorites->isChecked(),
                                                       kind->currentData(Qt::UserRole).toString());
        results->clear();
        // Accounts are named as the window header names them; a group keeps its id.
        const QJsonObject store = client.store();
        const QString self = client.userId();
        for (qsizetype i = found.size() - 1; i >= 0 && results->count() < limit; --i) {
            const QJsonObject row = found.at(i).toObject();
            const QString when
                = QDateTime::fromSecsSinceEpoch(row.value("created").toInteger()).toString("yyyy-MM-dd HH:mm");
            const bool group = row.value("group").toBool();
            const QString scope = row.value("scope").toString();
            auto* item = new QListWidgetItem(QStringLiteral("%1\u3000%2 %3\n%4")
                                                 .arg(when, group ? QObject::tr("群") : QObject::tr("私聊"),
                                                      group ? scope : shownUid(store, self, scope),
                                                      row.value("text").toString()),
                                             results);
            item->setData(Qt::ToolTipRole, shownUid(store, self, row.value("from").toString()));
        }
        more->setVisible(results->count() < found.size());
    };

    QObject::connect(query, &QLineEdit::textChanged, &dialog, search);
    QObject::connect(lower, &QDateEdit::dateChanged, &dialog, search);
    QObject::connect(upper, &QDateEdit::dateChanged, &dialog, search);
    QObject::connect(kind, &QComboBox::currentIndexChanged, &dialog, search);
    QObject::connect(dated, &QCheckBox::toggled, &dialog, search);
    QObject::connect(favorites, &QCheckBox::toggled, &dialog, search);
    QObject::connect(&client, &ChatClient::changed, &dialog, search);
    QObject::connect(more, &QPushButton::clicked, &dialog, [&] {
        limit += 80;
        search();
    });

    search();
    if (client.userId().isEmpty())
        return;
    dialog.resize(630, 400);
    held.exec();
}
