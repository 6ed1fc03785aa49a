#pragma once

#include "conversation_view/playmedia.h"

#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

class ChatClient;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTemporaryDir;
class QWidget;

// The state of one open report dialog. The dialog creates and owns every
// widget and the directory; the form only points at them.
struct ReportForm {
    ChatClient* client = nullptr;
    QWidget* dialog = nullptr;
    QJsonObject reportSubmission;
    QComboBox* target = nullptr;         // "reportTarget"
    QString reporterUid;
    QSet<QString> addedTargets;
    QLineEdit* reason = nullptr;         // "reportReason"
    QListWidget* evidence = nullptr;     // "reportEvidence"
    QComboBox* attachments = nullptr;    // "reportAttachments"
    // Blob id to the file description that travels with the report.
    std::optional<QMap<QString, QJsonObject>> includedFiles;
    QTemporaryDir* includedFilesDir = nullptr;
    QPushButton* include = nullptr;      // "includeReportFile"
    QPushButton* remove = nullptr;       // "removeReportFile"
    QPushButton* inspect = nullptr;      // "inspectReportFile"
    QPlainTextEdit* preview = nullptr;   // "reportPreview"
    QLabel* count = nullptr;
    QPushButton* submit = nullptr;       // "submitReport"
};

// Limits of one report.
constexpr int maxReportEntries = 8;
constexpr qsizetype maxReportTextBytes = 65536;
constexpr qsizetype maxReportBytes = 94000;

// The file of an included blob in the dialog's directory; empty unless the blob is a
// blob id, so that message data never names a path.
QString includedFilePath(const ReportForm& form, const QString& blob);
// Rebuilds the submission from the widgets, shows it, and enables the buttons.
void refreshReportPayload(ReportForm& form);
// Offers one user or group as a target; never the reporter, never twice.
void addReportTarget(ReportForm& form, const QString& kind, const QString& target, const QString& name);
// Shows the selected included file in the media preview.
void previewIncludedFile(ReportForm& form);
// Drops the selected file from the report and from the directory.
void removeIncludedFile(ReportForm& form);
// The preview preparer for one included file: the preview closes once the
// file is no longer included.
DialogHook watchIncludedFile(ReportForm& form, const QString& blob);
