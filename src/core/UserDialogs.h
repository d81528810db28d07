#pragma once

#include <string>

namespace imagrex {

enum class MessageIcon { Information, Warning, Error, Question, NoIcon };

// What the program asks of its user. The GUI shows real dialogs; tests answer
// from a script; the command line never waits for input (questions are
// answered Yes, silently).
class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    virtual void showMessage(const std::string& text, MessageIcon icon = MessageIcon::Information) = 0;
    virtual bool askYesNo(const std::string& text, MessageIcon icon = MessageIcon::Question) = 0;
    // A message with one more button beside OK, such as "Open folder"; true
    // when the user pressed that one. Without such a button: the message only.
    virtual bool showMessageOffering(const std::string& text, const std::string& action,
                                     MessageIcon icon = MessageIcon::Information) {
        (void)action;
        showMessage(text, icon);
        return false;
    }
    // Empty text: the user cancelled.
    virtual std::string chooseFolder(const std::string& title) = 0;
    virtual std::string chooseFile(const std::string& title, const std::string& filter) = 0;
    // A file to write, new or existing (asks before an existing one is taken); "" when cancelled.
    virtual std::string chooseSaveFile(const std::string& title) { return chooseFile(title, ""); }
    virtual void openUrl(const std::string& url) = 0;
    virtual void endApplication(int exitCode) = 0;
};

} // namespace imagrex
