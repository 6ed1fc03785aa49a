#pragma once

class QWidget;

// The community rules in the interface language, modal; returns when closed.
// Does nothing when the document cannot be read.
void showCommunityRules(QWidget* parent);
