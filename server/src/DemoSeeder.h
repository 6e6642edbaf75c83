#pragma once

#include "Config.h"

#include <QString>

namespace kivo::backend {

struct DemoAccount
{
    QString email;
    QString password;
    QString merchantId;
};

// Creates (or finds) the demo account with a "Casual Dining" store. The password is random, kept in the
// data folder (mode 0600) so later runs print the same one.
[[nodiscard]] QString seedDemo(const ServerConfig &config, DemoAccount &out);

} // namespace kivo::backend
