#pragma once

#include <QString>
#include <QtGlobal>

// A chat server as the sign-in page names it.
struct ServerAddress {
    bool valid = false;
    QString host;
    quint16 port = 0;
};

// A host name, IPv4 or IPv6 address from the address field, optionally with
// its own port ("host:9000", "[::1]:9000"); port is used when it has none.
ServerAddress normalizeServerAddress(const QString& text, int port);

// "host:port", or "[host]:port" for an IPv6 host; for valid addresses only.
QString formatEndpoint(const ServerAddress& address);

// The settings key of the trust-certificate path kept for one endpoint.
QString certificateSettingsKey(const QString& endpoint);

// Largest certificate file that is imported.
inline constexpr qint64 certificateImportLimit = 262144;

// Outcome of importing a trust-certificate file: the path of the stored copy,
// or a text that says why nothing was stored.
struct CertificateImport {
    QString path;
    QString error;
};

// Reads a PEM file of CA certificates and keeps its certificates, re-encoded,
// under the application's local data folder, named by their digest.
CertificateImport importCertificateFile(const QString& sourcePath);
