// Local file names for attachment names chosen by the sender.

#include "conversation_view/safeattachmentname.h"

#include <QTest>

// Each row of the table gives a sender's name and the exact local name that safeAttachmentName
// must return for it, so a changed rule shows up as a named row.
class SafeAttachmentNameTest : public QObject {
    Q_OBJECT

private slots:
    void localName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("windows path") << "C:\\Users\\ann\\report.pdf" << "report.pdf";
        QTest::newRow("mixed separators") << "x\\y/z\\final.txt" << "final.txt";
        QTest::newRow("forbidden characters") << "a/b:c?.txt" << "b_c_.txt";
        QTest::newRow("every forbidden mark") << "<>:\"|?*.bin" << "_______.bin";
        QTest::newRow("control and format characters") << QString("a\u0007b\u200Ec\td") << "a_b_c_d";
        QTest::newRow("blanks only") << "   " << "attachment";
        QTest::newRow("empty") << "" << "attachment";
        QTest::newRow("trailing dots and blanks") << "notes. . .." << "notes";
        QTest::newRow("leading dot") << ".bashrc" << "attachment.bashrc";
        QTest::newRow("only dots") << "..." << "attachment";
        QTest::newRow("reserved device") << "lpt1" << "attachmentlpt1";
        QTest::newRow("reserved with extension") << "CON.txt" << "attachmentCON.txt";
        QTest::newRow("reserved any case") << "nUl.tar.gz" << "attachmentnUl.tar.gz";
        QTest::newRow("not reserved without dot") << "LPT10" << "LPT10";
        QTest::newRow("com0 is no device") << "com0.txt" << "com0.txt";
        // The two leading blanks go before the cut; cutting to 160 first would leave just 158
        // letters.
        QTest::newRow("long name cut after trimming") << "  " + QString(300, 'n') << QString(160, 'n');
        // The cut keeps 159 letters and the dot; that dot now ends the name and is stripped,
        // leaving 159.
        QTest::newRow("cut then trailing dots go") << QString(159, 'n') + ". tail" << QString(159, 'n');
        QTest::newRow("traversal") << "../../etc/passwd" << "passwd";
    }
    void localName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(safeAttachmentName(name), expected);
    }
};

// No application object is created, as the test handles nothing but strings.
QTEST_APPLESS_MAIN(SafeAttachmentNameTest)
#include "tst_safeattachmentname.moc"
