// An empty Qt Widgets application: the baseline for the tray program's resident memory.
#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return app.exec();
}
