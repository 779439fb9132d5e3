/*
 * Draws random tokens and computes the digest of one. Equal tokens give equal digests, so a lookup
 * can compare digests alone.
 */
#include "analyzer/tokens.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>

namespace korvel::analyzer {

std::string new_token() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    // Eight 32-bit words make 32 bytes, or 43 characters once the single padding sign is dropped.
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), sizeof(words));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string token_hash(const std::string& token) {
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

} // namespace korvel::analyzer
