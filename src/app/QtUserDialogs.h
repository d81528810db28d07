#pragma once

#include "core/UserDialogs.h"

#include <QString>

namespace imagrex {

// The user's dialogs as real message boxes, file dialogs and the desktop's
// URL handler; every message box carries the application title.
class QtUserDialogs final : public UserDialogs {
public:
    void showMessage(const std::string& text, MessageIcon icon = MessageIcon::Information) override;
    bool askYesNo(const std::string& text, MessageIcon icon = MessageIcon::Question) override;
    bool showMessageOffering(const std::string& text, const std::string& action,
                             MessageIcon icon = MessageIcon::Information) override;
    std::string chooseFolder(const std::string& title) override;
    std::string chooseFile(const std::string& title, const std::string& filter) override;
    std::string chooseSaveFile(const std::string& title) override;
    void openUrl(const std::string& url) override;
    void endApplication(int exitCode) override;
};

// A filter of "description|pattern|description|pattern||" pairs as Qt's file
// dialog reads them: "description (pattern);;...". Other filters stay as
// they are.
QString qtFileFilter(const std::string& filter);

} // namespace imagrex
