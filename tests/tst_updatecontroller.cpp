#include <QTest>
class UpdateControllerTest : public QObject {
    Q_OBJECT
};
QTEST_MAIN(UpdateControllerTest)
#include "tst_updatecontroller.moc"
