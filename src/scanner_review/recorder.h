#pragma once

// The scan recording as the item scanner reaches it: its review interface filled with the calls
// of recording.h. Installed by the program at start-up; the feedback half of the interface (the
// offer and its upload) is left to a subclass of the feedback module.

#include "scanner/review.h"
#include "shell/app.h"

namespace scanner_review {

class Recorder : public scanner::Review {
public:
    // The handle the steps without one of their own (finish, presented) use.
    explicit Recorder(shell::AppHandle app);

    bool enabled() override;
    void initialize(const shell::AppHandle& app) override;
    std::optional<std::string> begin(const shell::AppHandle& app, std::string_view label,
        std::string_view mode, const base::json::Value& config, const base::json::Value& trigger) override;
    void finish(std::string_view record_id, const base::json::Value& outcome) override;
    void presented(std::string_view record_id, bool shown) override;
    void image(const shell::AppHandle& app, scanner::ReviewImage image) override;
    std::string fingerprint() override;

private:
    shell::AppHandle m_app;
};

}
