#pragma once

#include "core/UserDialogs.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imagrex::test {

// Answers the program's questions from a script and records what it showed.
class ScriptedDialogs final : public UserDialogs {
public:
    void showMessage(const std::string& text, MessageIcon icon) override {
        messages.push_back(text);
        icons.push_back(icon);
        if (whileShowing) whileShowing(text);
    }
    bool showMessageOffering(const std::string& text, const std::string& action, MessageIcon icon) override {
        showMessage(text, icon);
        offers.push_back(action);
        return takeOffers;
    }
    bool askYesNo(const std::string& text, MessageIcon icon) override {
        questions.push_back(text);
        questionIcons.push_back(icon);
        if (whileAsking) whileAsking(text);
        if (answers.empty()) return defaultAnswer;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::string chooseFolder(const std::string& title) override {
        folderTitles.push_back(title);
        return next(folders);
    }
    std::string chooseFile(const std::string& title, const std::string& filter) override {
        fileFilters.push_back(filter);
        (void)title;
        return next(files);
    }
    void openUrl(const std::string& url) override { urls.push_back(url); }
    void endApplication(int code) override { exitCode = code; }

    bool saw(const std::string& message) const {
        for (const std::string& m : messages)
            if (m.rfind(message, 0) == 0) return true;
        return false;
    }

    std::vector<std::string> messages;
    std::vector<MessageIcon> icons;
    std::vector<std::string> questions;
    std::vector<MessageIcon> questionIcons;
    std::deque<bool> answers;
    // Runs while a message is shown (a real message box takes the focus then).
    std::function<void(const std::string&)> whileShowing;
    // Runs while a question is open, before it is answered.
    std::function<void(const std::string&)> whileAsking;
    bool defaultAnswer = true;
    std::deque<std::string> folders;
    std::vector<std::string> folderTitles;
    std::deque<std::string> files;
    std::vector<std::string> fileFilters;
    std::vector<std::string> urls;
    // The extra buttons messages offered, and whether the user takes them.
    std::vector<std::string> offers;
    bool takeOffers = false;
    std::optional<int> exitCode;

private:
    static std::string next(std::deque<std::string>& queue) {
        if (queue.empty()) return {};
        std::string value = queue.front();
        queue.pop_front();
        return value;
    }
};

} // namespace imagrex::test
