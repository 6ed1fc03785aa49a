/*
 * Shows the community rules in a dialog, rendered from a Markdown document in the application's
 * resources that matches the interface language.
 */
#include "social/showcommunityrules.h"

#include "kit/interfacelanguage.h"
#include "kit/question.h"
#include "kit/surfaces.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QTextBrowser>
#include <QVBoxLayout>

void showCommunityRules(QWidget* parent)
{
    const QString language = effectiveLanguage();
    // Languages other than these two fall back to the document without a suffix.
    const QString path = language == QLatin1String("en")        ? QStringLiteral(":/docs/community-en.md")
                       : language == QLatin1String("zh-Hant") ? QStringLiteral(":/docs/community-zh-Hant.md")
                                                                : QStringLiteral(":/docs/community.md");
    QFile file(path);
    // If the resource cannot be opened, the function returns without showing a dialog.
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString text = QString::fromUtf8(file.readAll());

    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("社区规则与隐私"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* browser = new QTextBrowser(&dialog);
    browser->setMarkdown(text);
    layout->addWidget(browser);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // The standard Close button has the reject role, so its click arrives as rejected; accepted
    // would not fire for it.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(620, 500);
    Surfaces::fitDialog(&dialog);
    held.exec();
}
