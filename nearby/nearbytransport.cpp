#include "nearby/nearbytransport.h"

// No nearby transport is available in this build yet: receiving ends as a
// cancel would, and sharing offers nothing.

QString receiveLinkNearby([[maybe_unused]] QWidget* parent)
{
    return {};
}

void shareLinkNearby([[maybe_unused]] QWidget* parent, [[maybe_unused]] const QString& link)
{
}
