#pragma once
// What the panel tells a person about an agent key before it starts: why a broker could not serve
// it, or what about it may surprise the peer.

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace key_advice {

// Why the key cannot be used; none when it can.
std::optional<QString> refusal(const std::string& key);
// For a usable key: white space at an end (used as it stands, so the peer must match it exactly),
// and characters some brokers treat as the same.
QStringList warnings(const std::string& key);
// Another program of this machine serves the key (`holder`: its process number, 0 if unknown).
QString in_use(const std::string& key, long holder);

}  // namespace key_advice
