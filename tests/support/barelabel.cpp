// The least a Qt Widgets program does to show a window: one label.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QLabel label(QStringLiteral("Velmor"));
    label.show();
    return application.exec();
}
