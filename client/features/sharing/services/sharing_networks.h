#pragma once

#include <QString>
#include <QStringList>

// The allowed-LAN-subnet text as the app reads it: the one rule the sharing service applies too
// (sharing-service/lan_subnets), so text the app accepts is never refused by the service. Pure, any thread.
namespace vesk::network_sharing {

// The subnets in the order written, each as written (host bits kept), duplicates dropped. Throws FormatError:
// "Enter the allowed LAN subnets, for example 192.168.8.0/24" (none, more than 32, or longer than 2048),
// "Invalid LAN subnet", "Only private LAN subnets are allowed"; texts in the active language.
QStringList parseSharingNetworks(const QString &text);

} // namespace vesk::network_sharing
