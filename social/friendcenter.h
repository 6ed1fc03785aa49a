#pragma once

#include <QCoreApplication>

// The translation context of the find-friend and friend requests dialogs.
class FriendCenter {
    Q_DECLARE_TR_FUNCTIONS(FriendCenter)
};
