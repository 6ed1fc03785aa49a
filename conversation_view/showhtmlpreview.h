#pragma once

#include <QString>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

class QWidget;

// The document of an HTML preview: every resource the page names is answered
// with an empty placeholder, so nothing is read from the disk or the network.
class AttachmentDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;
    ~AttachmentDocument() override;

    QVariant loadResource(int type, const QUrl& name) override;
};

// Shows a local HTML file as static rich text in a modal dialog. False when
// the file cannot be read or is over the size limit (which it says).
bool showHtmlPreview(QWidget* parent, const QString& path);
