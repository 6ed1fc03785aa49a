#pragma once

#include "account/accountpage.h"

// Reaches the secrets an AccountPage keeps for a sign-in under way.
class AccountPageProbe {
public:
    static QString& retainPassword(AccountPage& page) { return page.retainPassword; }
    static QString& retainSecret(AccountPage& page) { return page.retainSecret; }
    static QString retainMethod(const AccountPage& page) { return page.retainMethod; }
    static QString retainIdentity(const AccountPage& page) { return page.retainIdentity; }
};
