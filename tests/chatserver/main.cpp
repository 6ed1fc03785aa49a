/*
 * Reads the port, certificate and key options, starts the chat server with them and hands control
 * to the Qt event loop; a bad port exits with 2, a failed listen with 1.
 */
#include "localchatserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Local chat server on 127.0.0.1 for development and tests.");
    parser.addHelpOption();
    parser.addOption({"port", "Port to listen on (0 picks a free one).", "port", "8443"});
    parser.addOption({"cert", "PEM certificate chain.", "file"});
    parser.addOption({"key", "PEM private key.", "file"});
    parser.process(application);

    bool numeric = false;
    const uint port = parser.value("port").toUInt(&numeric);
    // 70000 parses as a number but would wrap to 4464 in the quint16 cast below, so the range is
    // tested first.
    if (!numeric || port > 65535) {
        std::fprintf(stderr, "velmor-chatserver: the port must be a number from 0 to 65535\n");
        return 2;
    }
    LocalChatServer server;
    if (!server.listen(parser.value("cert"), parser.value("key"), quint16(port))) {
        std::fprintf(stderr, "velmor-chatserver: cannot listen with the given certificate, key and port\n");
        return 1;
    }
    std::printf("velmor-chatserver listening on 127.0.0.1:%u\n", unsigned(server.port()));
    // Output to a pipe is block-buffered, so without the flush a parent process waiting for this
    // line might not see it while the server runs.
    std::fflush(stdout);
    return application.exec();
}
