#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QXmlStreamReader>

// The (context, source) pairs of a source-text catalogue as a full XML reader takes them:
// the reference the program's own reading is held to.
inline QList<QPair<QByteArray, QByteArray>> catalogueByXmlReader(const QByteArray& xml)
{
    QList<QPair<QByteArray, QByteArray>> entries;
    QXmlStreamReader reader(xml);
    QByteArray context;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == QLatin1String("name"))
            context = reader.readElementText().toUtf8();
        else if (reader.name() == QLatin1String("source"))
            entries.append({context, reader.readElementText().toUtf8()});
    }
    return entries;
}
